#include "ui/dashboard/pill_button.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include "ui/easing.h"
#include "ui/theme.h"

PillButton::PillButton(const QString& label, QWidget* parent)
    : QWidget(parent), _label(label), _lookAnim(new QVariantAnimation(this)), _spin(new QVariantAnimation(this)) {
    _lookAnim->setStartValue(0.0);
    _lookAnim->setEndValue(1.0);
    _lookAnim->setEasingCurve(easeOutCurve());
    connect(_lookAnim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        _mix = v.toDouble();
        update();
    });
    _spin->setStartValue(0.0);
    _spin->setEndValue(360.0);
    _spin->setDuration(900);
    _spin->setLoopCount(-1);
    connect(_spin, &QVariantAnimation::valueChanged, this, [this] { update(); });
    setAttribute(Qt::WA_Hover);
}

void PillButton::setLabel(const QString& label) {
    if (label == _label) return;
    _label = label;
    updateGeometry();
    update();
}

void PillButton::setIcon(std::optional<DashIcon> icon) {
    if (icon == _icon) return;
    _icon = icon;
    update();
}

void PillButton::setOnTap(Action onTap) {
    _onTap = std::move(onTap);
    setCursor(_onTap ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

QColor PillButton::shownFill() const { return lerpColor(_from.fill, _look.fill, _mix); }

void PillButton::setLook(Look look) {
    if (look == _look) return;
    _from = Look{shownFill(), lerpColor(_from.content, _look.content, _mix)};
    _look = look;
    if (_lookMs <= 0 || !isVisible()) {
        _mix = 1;
        update();
        return;
    }
    _mix = 0;
    _lookAnim->stop();
    _lookAnim->setDuration(_lookMs);
    _lookAnim->start();
}

void PillButton::setBusy(bool busy, const QString& busyLabel) {
    if (busy == _busy && busyLabel == _busyLabel) return;
    _busy = busy;
    _busyLabel = busyLabel;
    if (_busy && isVisible())
        _spin->start();
    else
        _spin->stop();
    update();
}

void PillButton::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (_busy) _spin->start();
}

void PillButton::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    _spin->stop();
}

QSize PillButton::sizeHint() const {
    const QFontMetrics fm(sansStyle(14, 500, Qt::white).font());
    return {fm.horizontalAdvance(shownText()) + 40 + (_icon ? 26 : 0), 44};
}

QSize PillButton::minimumSizeHint() const { return {60, 44}; }

void PillButton::mousePressEvent(QMouseEvent* event) {
    _pressed = event->button() == Qt::LeftButton;
}

void PillButton::mouseReleaseEvent(QMouseEvent* event) {
    const bool tap = _pressed && rect().contains(event->position().toPoint());
    _pressed = false;
    if (tap && _onTap) {
        auto action = _onTap;  // the action may rebuild this button
        action();
    }
}

void PillButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect());
    const double radius = std::min(_radius, box.height() / 2);
    p.setPen(Qt::NoPen);
    p.setBrush(shownFill());
    p.drawRoundedRect(box, radius, radius);

    const QColor content = lerpColor(_from.content, _look.content, _mix);
    const QFont font = sansStyle(14, 500, content, 0.3).font();
    const QFontMetricsF fm(font);
    const QString text = shownText();
    const bool withIcon = _busy || _icon.has_value();
    const double iconSize = _busy ? 14 : 18;
    const double width = fm.horizontalAdvance(text) + (withIcon ? iconSize + 8 : 0);
    double x = (box.width() - width) / 2;
    const double cy = box.height() / 2;
    if (_busy) {
        p.setPen(QPen(content, 2, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        const int start = static_cast<int>(-_spin->currentValue().toDouble() * 16);
        p.drawArc(QRectF(x + 1, cy - iconSize / 2 + 1, iconSize - 2, iconSize - 2), start, 270 * 16);
        x += iconSize + 8;
    } else if (_icon) {
        drawDashIcon(p, QRectF(x, cy - iconSize / 2, iconSize, iconSize), *_icon, content);
        x += iconSize + 8;
    }
    p.setFont(font);
    p.setPen(content);
    p.drawText(QPointF(x, cy + (fm.ascent() - fm.descent()) / 2), text);
}
