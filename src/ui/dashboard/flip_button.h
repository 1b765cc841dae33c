#pragma once

#include <QPixmap>
#include <QWidget>

// Two faces in one 44-high slot, turned about the horizontal axis: the front face while the flip value
// is below 0.5, the back face from 0.5 on. At rest (0 or 1) the shown face is a live widget; during the
// turn both are drawn from snapshots in perspective.
class FlipButton : public QWidget {
public:
    FlipButton(QWidget* front, QWidget* back, QWidget* parent = nullptr);
    void setFlip(double value);
    double flip() const { return _flip; }
    QWidget* front() const { return _front; }
    QWidget* back() const { return _back; }
    // The face the operator sees now.
    QWidget* shownFace() const { return _flip < 0.5 ? _front : _back; }
    // Rotation of the shown face about the horizontal axis, in radians.
    double faceAngle() const;

    QSize sizeHint() const override { return {200, 44}; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void _place();
    QWidget* _front;
    QWidget* _back;
    double _flip = 0;
};
