#include "ui/busy_spinner.h"

#include <QPainter>
#include <QVariantAnimation>
#include <cmath>

BusySpinner::BusySpinner(int diameter, double strokeWidth, QColor color, QWidget* parent)
    : QWidget(parent),
      _diameter(diameter),
      _stroke(strokeWidth),
      _color(color),
      _anim(new QVariantAnimation(this)) {
    _anim->setDuration(1400);
    _anim->setStartValue(0.0);
    _anim->setEndValue(1.0);
    _anim->setLoopCount(-1);
    connect(_anim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        _phase = v.toDouble();
        update();
    });
    setFixedSize(diameter, diameter);
}

bool BusySpinner::isSpinning() const { return _anim->state() == QAbstractAnimation::Running; }

void BusySpinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    _anim->start();
}

void BusySpinner::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    _anim->stop();
}

void BusySpinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double inset = _stroke / 2 + 0.5;
    const QRectF arc = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    const double breathe = 0.5 - 0.5 * std::cos(_phase * 2 * M_PI);
    const double span = 30 + 240 * breathe;
    const double start = -_phase * 720;
    p.setPen(QPen(_color, _stroke, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(arc, static_cast<int>(start * 16), static_cast<int>(-span * 16));
}
