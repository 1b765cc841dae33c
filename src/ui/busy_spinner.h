#pragma once

#include <QColor>
#include <QWidget>

class QVariantAnimation;

// An indeterminate circular progress indicator: an arc that turns while its length breathes. It only
// animates while it is visible.
class BusySpinner : public QWidget {
public:
    explicit BusySpinner(int diameter = 18, double strokeWidth = 2, QColor color = QColor(0x1A, 0x1A, 0x1A),
                         QWidget* parent = nullptr);

    bool isSpinning() const;
    QSize sizeHint() const override { return {_diameter, _diameter}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int _diameter;
    double _stroke;
    QColor _color;
    double _phase = 0;
    QVariantAnimation* _anim;
};
