#include "ui/hover_lift.h"

#include <QEnterEvent>
#include <QPainter>
#include <QVariantAnimation>
#include <cmath>

#include "ui/easing.h"
#include "ui/theme.h"

namespace {
constexpr int liftRoom = 1;
}

HoverLift::HoverLift(QWidget* child, QWidget* parent)
    : QWidget(parent), _liftAnim(new QVariantAnimation(this)) {
    _liftAnim->setObjectName(QStringLiteral("liftAnimation"));
    _liftAnim->setDuration(300);
    _liftAnim->setEasingCurve(easeOutCubicCurve());
    connect(_liftAnim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        _lift = v.toDouble();
        _placeChild();
    });
    setChild(child);
}

void HoverLift::setChild(QWidget* child) {
    if (_child == child) return;
    if (_child) _child->deleteLater();
    _child = child;
    if (_child) {
        _child->setParent(this);
        _child->show();
        _placeChild();
    }
    updateGeometry();
}

QSize HoverLift::sizeHint() const {
    return _child ? _child->sizeHint() + QSize(0, liftRoom) : QSize(0, liftRoom);
}

QSize HoverLift::minimumSizeHint() const {
    return _child ? _child->minimumSizeHint() + QSize(0, liftRoom) : QSize(0, liftRoom);
}

bool HoverLift::hasHeightForWidth() const { return _child && _child->hasHeightForWidth(); }

int HoverLift::heightForWidth(int width) const {
    return _child ? _child->heightForWidth(width) + liftRoom : liftRoom;
}

void HoverLift::_animateTo(double lift) {
    _liftAnim->stop();
    _liftAnim->setStartValue(_lift);
    _liftAnim->setEndValue(lift);
    _liftAnim->start();
}

void HoverLift::_placeChild() {
    if (!_child) return;
    // Sub-pixel positions do not exist for widgets; the lift snaps at its half-way point.
    const int offset = liftRoom - static_cast<int>(std::lround(_lift));
    _child->setGeometry(0, offset, width(), height() - liftRoom);
    update();
}

void HoverLift::enterEvent(QEnterEvent* event) {
    _hovered = true;
    _animateTo(1.0);
    QWidget::enterEvent(event);
}

void HoverLift::leaveEvent(QEvent* event) {
    _hovered = false;
    _animateTo(0.0);
    QWidget::leaveEvent(event);
}

void HoverLift::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _placeChild();
}

void HoverLift::paintEvent(QPaintEvent*) {
    const auto shadows = LGTheme::standard().hoverLiftShadow();
    if (shadows.empty() || !_child) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    for (const BoxShadow& s : shadows) {
        p.setPen(Qt::NoPen);
        p.setBrush(s.color);
        p.drawRoundedRect(QRectF(_child->geometry()).translated(s.offset), 12, 12);
    }
}

bool HoverLift::event(QEvent* event) {
    if (event->type() == QEvent::LayoutRequest) updateGeometry();
    return QWidget::event(event);
}
