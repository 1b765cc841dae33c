#pragma once

#include <QPointer>
#include <QWidget>

class QVariantAnimation;

// Lifts its child by one pixel while the pointer is over it (300 ms, ease-out-cubic). Widgets cannot
// draw outside their parent, so the box keeps one pixel free above the child for the lift.
class HoverLift : public QWidget {
public:
    explicit HoverLift(QWidget* child = nullptr, QWidget* parent = nullptr);
    void setChild(QWidget* child);
    QWidget* child() const { return _child; }
    bool isHovered() const { return _hovered; }
    // How far the child is lifted now, 0..1 px.
    double lift() const { return _lift; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    void _animateTo(double lift);
    void _placeChild();

    QPointer<QWidget> _child;
    bool _hovered = false;
    double _lift = 0;
    QVariantAnimation* _liftAnim;
};
