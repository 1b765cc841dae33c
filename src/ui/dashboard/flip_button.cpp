#include "ui/dashboard/flip_button.h"

#include <QPainter>
#include <QTransform>
#include <cmath>

namespace {

// The 3-D entry of the perspective: a point at depth z is scaled by 1 / (1 + 0.002 z).
constexpr double perspective = 0.002;

}  // namespace

FlipButton::FlipButton(QWidget* front, QWidget* back, QWidget* parent)
    : QWidget(parent), _front(front), _back(back) {
    setFixedHeight(44);
    _front->setParent(this);
    _back->setParent(this);
    _place();
}

double FlipButton::faceAngle() const { return _flip < 0.5 ? _flip * M_PI : (1 - _flip) * M_PI; }

void FlipButton::setFlip(double value) {
    if (value == _flip) return;
    _flip = value;
    _place();
    update();
}

void FlipButton::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _place();
}

void FlipButton::_place() {
    _front->setGeometry(rect());
    _back->setGeometry(rect());
    const bool turning = _flip > 0 && _flip < 1;
    _front->setVisible(!turning && _flip < 0.5);
    _back->setVisible(!turning && _flip >= 0.5);
}

void FlipButton::paintEvent(QPaintEvent*) {
    if (_flip <= 0 || _flip >= 1) return;
    QWidget* face = shownFace();
    const QPixmap snapshot = face->grab(QRect(QPoint(0, 0), size()));
    const double a = faceAngle();
    const double cx = width() / 2.0;
    const double cy = height() / 2.0;
    // Rotation about the x axis through the centre: y' = y cos a, depth z = y sin a, divided by w.
    const QTransform rotate(1, 0, 0, 0, std::cos(a), perspective * std::sin(a), 0, 0, 1);
    const QTransform transform = QTransform::fromTranslate(-cx, -cy) * rotate * QTransform::fromTranslate(cx, cy);
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setRenderHint(QPainter::Antialiasing);
    p.setTransform(transform);
    p.drawPixmap(QPointF(0, 0), snapshot);
}
