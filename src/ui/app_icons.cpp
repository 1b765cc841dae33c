#include "ui/app_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <functional>

#include "ui/icon_paint.h"

namespace app_icons {

namespace {

// Icons are drawn on a 24-unit grid, like the common line icon sets, at a size that stays sharp when
// scaled down to 14..20 px.
QIcon drawn(const std::function<void(QPainter&)>& draw) {
    constexpr int size = 96;
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 24.0, size / 24.0);
    draw(p);
    p.end();
    return QIcon(pixmap);
}

QPen stroke(double width = 2.0) { return QPen(Qt::black, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin); }

// A sheet with a folded top-right corner.
QPainterPath sheet() {
    QPainterPath path;
    path.moveTo(6, 2.5);
    path.lineTo(14, 2.5);
    path.lineTo(19.5, 8);
    path.lineTo(19.5, 21.5);
    path.lineTo(6, 21.5);
    path.quadTo(4.5, 21.5, 4.5, 20);
    path.lineTo(4.5, 4);
    path.quadTo(4.5, 2.5, 6, 2.5);
    path.moveTo(14, 2.5);
    path.lineTo(14, 8);
    path.lineTo(19.5, 8);
    return path;
}

QIcon chevron(bool up) {
    return drawn([up](QPainter& p) {
        p.setPen(stroke(2.2));
        const double tip = up ? 9 : 15;
        const double ends = up ? 15 : 9;
        p.drawPath(linePath({{6.5, ends}, {12, tip}, {17.5, ends}}));
    });
}

}  // namespace

QIcon uploadFile() {
    return drawn([](QPainter& p) {
        p.setPen(stroke(1.8));
        p.drawPath(sheet());
        QPainterPath arrow;
        arrow.moveTo(12, 18);
        arrow.lineTo(12, 11);
        arrow.moveTo(9, 14);
        arrow.lineTo(12, 11);
        arrow.lineTo(15, 14);
        p.drawPath(arrow);
    });
}

QIcon document() {
    return drawn([](QPainter& p) {
        p.setPen(stroke(1.8));
        p.drawPath(sheet());
        p.drawLine(QPointF(8.5, 13), QPointF(15.5, 13));
        p.drawLine(QPointF(8.5, 17), QPointF(13.5, 17));
    });
}

QIcon expandMore() { return chevron(false); }
QIcon expandLess() { return chevron(true); }

QIcon checkMark() {
    return drawn([](QPainter& p) {
        p.setPen(stroke(2.6));
        p.drawPath(linePath({{5, 12.5}, {10, 17.5}, {19, 7}}));
    });
}

QIcon errorMark() {
    return drawn([](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        QPainterPath circle;
        circle.addEllipse(QPointF(12, 12), 10, 10);
        // The exclamation mark is cut out of the disc, so a tint colours only the disc.
        QPainterPath mark;
        mark.addRoundedRect(QRectF(10.8, 6, 2.4, 8.2), 1.2, 1.2);
        mark.addEllipse(QPointF(12, 17.2), 1.4, 1.4);
        p.drawPath(circle.subtracted(mark));
    });
}

QPixmap tinted(const QIcon& icon, int size, QColor color) {
    constexpr int density = 4;
    const QPixmap shape = icon.pixmap(size * density, size * density);
    QPixmap result(shape.size());
    result.fill(Qt::transparent);
    QPainter p(&result);
    p.drawPixmap(0, 0, shape);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(result.rect(), color);
    p.end();
    result.setDevicePixelRatio(density);
    return result;
}

}  // namespace app_icons
