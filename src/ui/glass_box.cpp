#include "ui/glass_box.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <cmath>

#include "ui/theme.h"

namespace {

QPainterPath roundedPath(const QRectF& rect, double radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

}  // namespace

RoundedBox::RoundedBox(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
}

void RoundedBox::setChild(QWidget* child) {
    if (_child == child) return;
    if (_child) {
        _child->removeEventFilter(this);
        layout()->removeWidget(_child);
        _child->deleteLater();
    }
    _child = child;
    if (_child) {
        layout()->addWidget(_child);
        _child->installEventFilter(this);
    }
    updateLayoutMargins();
}

void RoundedBox::setPadding(QMargins padding) {
    _padding = padding;
    updateLayoutMargins();
}

void RoundedBox::updateLayoutMargins() {
    layout()->setContentsMargins(_padding + borderInsets());
    _updateChildMask();
    update();
}

void RoundedBox::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _updateChildMask();
}

bool RoundedBox::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _child && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        _updateChildMask();
    return QWidget::eventFilter(watched, event);
}

void RoundedBox::_updateChildMask() {
    if (!_child) return;
    const QRect box = rect().translated(-_child->pos());
    const QRect childRect = _child->rect();
    // Only a child that reaches into a rounded corner needs the (costly) mask.
    const int r = static_cast<int>(cornerRadius());
    const QRect safe = box.adjusted(r, 0, -r, 0);
    const QRect safeTall = box.adjusted(0, r, 0, -r);
    const bool needsMask =
        clipsChild() && !childRect.isEmpty() && !(safe.contains(childRect) || safeTall.contains(childRect));
    if (!needsMask) {
        if (!_child->mask().isEmpty()) _child->clearMask();
        return;
    }
    const QPolygon outline = roundedPath(box, cornerRadius()).toFillPolygon().toPolygon();
    _child->setMask(QRegion(outline) & QRegion(childRect));
}

// GlassPanel

GlassPanel::GlassPanel(QWidget* child, QWidget* parent) : RoundedBox(parent) {
    setChild(child);
    updateLayoutMargins();
}

void GlassPanel::setOpacity(double opacity) {
    _opacity = opacity;
    update();
}

void GlassPanel::setTint(QColor tint) {
    _tint = tint;
    update();
}

void GlassPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The fill covers the whole outline; the 1 px border is drawn over it, just inside the edge.
    p.fillPath(roundedPath(rect(), cornerRadius()), LGTheme::withOpacity(_tint, _opacity));
    p.strokePath(roundedPath(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius() - 0.5),
                 QPen(LGTheme::withOpacity(Qt::black, 0.15), 1));
}

// GlassChip

namespace {

constexpr int chipPadH = 10;
constexpr int chipPadV = 5;

QFont chipFont() { return monoStyle(11, 500, Qt::black).font(); }

}  // namespace

GlassChip::GlassChip(const QString& text, std::optional<QColor> tint, QWidget* parent)
    : QWidget(parent), _text(text), _tint(tint) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void GlassChip::setText(const QString& text) {
    if (_text == text) return;
    _text = text;
    updateGeometry();
    update();
}

void GlassChip::setTint(std::optional<QColor> tint) {
    _tint = tint;
    update();
}

QColor GlassChip::borderColor() const {
    return _tint ? LGTheme::withOpacity(*_tint, 0.3) : LGTheme::withOpacity(QColor(0x1A, 0x1A, 0x2E), 0.15);
}

QColor GlassChip::textColor() const {
    return _tint ? LGTheme::withOpacity(*_tint, 0.9) : QColor(0x1A, 0x1A, 0x1A);
}

QSize GlassChip::sizeHint() const {
    const QFontMetricsF fm(chipFont());
    const double w = fm.horizontalAdvance(_text) + 2 * chipPadH + 2;
    const double h = fm.height() + 2 * chipPadV + 2;
    return {static_cast<int>(std::ceil(w)), static_cast<int>(std::ceil(h))};
}

void GlassChip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF outer = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double radius = std::min(20.0, outer.height() / 2);
    p.setPen(QPen(borderColor(), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(outer, radius, radius);
    p.setFont(chipFont());
    p.setPen(textColor());
    p.drawText(rect().adjusted(chipPadH + 1, chipPadV + 1, -chipPadH - 1, -chipPadV - 1), Qt::AlignCenter,
               _text);
}

// FauxGlass

FauxGlass::FauxGlass(QWidget* child, QWidget* parent) : RoundedBox(parent) {
    setChild(child);
    updateLayoutMargins();
}

void FauxGlass::setOpacity(double opacity) {
    _opacity = opacity;
    update();
}

void FauxGlass::setTint(QColor tint) {
    _tint = tint;
    update();
}

void FauxGlass::setLeftBorder(std::optional<BorderSide> border) {
    _leftBorder = border;
    updateLayoutMargins();
}

QMargins FauxGlass::borderInsets() const {
    return _leftBorder ? QMargins(static_cast<int>(std::ceil(_leftBorder->width)), 0, 0, 0) : QMargins();
}

void FauxGlass::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPainterPath outline = roundedPath(rect(), cornerRadius());
    p.fillPath(outline, LGTheme::withOpacity(_tint, _opacity));
    if (_leftBorder) {
        p.setClipPath(outline);
        p.fillRect(QRectF(0, 0, _leftBorder->width, height()), _leftBorder->color);
    }
}
