#include "ui/glass_button.h"

#include <QPainter>
#include <QVariantAnimation>
#include <cmath>

#include "ui/easing.h"
#include "ui/icon_paint.h"
#include "ui/theme.h"

namespace {

constexpr int padH = 20;
constexpr int padV = 9;
constexpr int iconSize = 18;
constexpr int iconGap = 8;

QFont labelFont() { return sansStyle(13, 500, Qt::black, 0.3).font(); }

}  // namespace

GlassButton::GlassButton(const QString& label, Action onTap, QWidget* parent)
    : TapButton(std::move(onTap), parent), _label(label), _lookAnim(new QVariantAnimation(this)) {
    _lookAnim->setObjectName(QStringLiteral("lookAnimation"));
    _lookAnim->setDuration(150);
    _lookAnim->setEasingCurve(easeOutCurve());
    _lookAnim->setStartValue(0.0);
    _lookAnim->setEndValue(1.0);
    connect(_lookAnim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        _mix = v.toDouble();
        update();
    });
    _toFill = _fromFill = _targetFill();
    _toBorder = _fromBorder = _targetBorder();
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    _updateCursor();
}

void GlassButton::setLabel(const QString& label) {
    if (_label == label) return;
    _label = label;
    updateGeometry();
    update();
}

void GlassButton::setIcon(const QIcon& icon) {
    _icon = icon;
    updateGeometry();
    update();
}

void GlassButton::setTint(QColor tint) {
    _tint = tint;
    _retarget();
}

void GlassButton::setExpand(bool expand) {
    _expand = expand;
    setSizePolicy(expand ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
    updateGeometry();
}

QColor GlassButton::_targetFill() const {
    if (isHovered()) return _tint;
    return LGTheme::withOpacity(_tint, isActionEnabled() ? 0.10 : 0.06);
}

QColor GlassButton::_targetBorder() const {
    if (isHovered()) return _tint;
    return LGTheme::withOpacity(_tint, isActionEnabled() ? 0.20 : 0.10);
}

void GlassButton::_retarget() {
    const QColor fill = _targetFill();
    const QColor border = _targetBorder();
    if (fill == _toFill && border == _toBorder) return;
    // Continue from what is on screen now, so a quick in-and-out does not jump.
    _fromFill = fillColor();
    _fromBorder = borderColor();
    _toFill = fill;
    _toBorder = border;
    _mix = 0.0;
    _lookAnim->stop();
    _lookAnim->start();
    update();
}

QColor GlassButton::fillColor() const { return lerpColor(_fromFill, _toFill, _mix); }
QColor GlassButton::borderColor() const { return lerpColor(_fromBorder, _toBorder, _mix); }

QColor GlassButton::labelColor() const {
    if (isHovered()) return Qt::white;
    return isActionEnabled() ? LGTheme::standard().buttonText() : LGTheme::standard().buttonTextDisabled();
}

QColor GlassButton::iconColor() const {
    if (isHovered()) return Qt::white;
    return isActionEnabled() ? LGTheme::standard().buttonIconEnabled()
                             : LGTheme::standard().buttonTextDisabled();
}

QSize GlassButton::sizeHint() const {
    const QFontMetricsF fm(labelFont());
    double w = fm.horizontalAdvance(_label);
    double h = fm.height();
    if (!_icon.isNull()) {
        w += iconSize + iconGap;
        h = std::max<double>(h, iconSize);
    }
    // The 1 px border lies inside the outline, around the padding.
    return {static_cast<int>(std::ceil(w)) + 2 * padH + 2, static_cast<int>(std::ceil(h)) + 2 * padV + 2};
}

void GlassButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF outer = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double radius = outer.height() / 2;  // a corner radius of 999 makes a pill
    p.setPen(QPen(borderColor(), 1));
    p.setBrush(fillColor());
    p.drawRoundedRect(outer, radius, radius);

    const QFont font = labelFont();
    const QFontMetricsF fm(font);
    const double labelWidth = fm.horizontalAdvance(_label);
    const double contentWidth = labelWidth + (_icon.isNull() ? 0 : iconSize + iconGap);
    double x = (width() - contentWidth) / 2;
    if (!_icon.isNull()) {
        drawTintedIcon(p, QRectF(x, (height() - iconSize) / 2.0, iconSize, iconSize), _icon, iconColor());
        x += iconSize + iconGap;
    }
    p.setFont(font);
    p.setPen(labelColor());
    const double baseline = (height() - fm.height()) / 2 + fm.ascent();
    p.drawText(QPointF(x, baseline), _label);
}
