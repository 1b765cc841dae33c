#include "ui/icon_paint.h"

#include <QPainter>
#include <QPixmap>
#include <cmath>

void drawTintedIcon(QPainter& painter, const QRectF& target, const QIcon& icon, QColor color) {
    if (icon.isNull() || target.isEmpty()) return;
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QSize size(static_cast<int>(std::ceil(target.width() * dpr)),
                     static_cast<int>(std::ceil(target.height() * dpr)));
    QPixmap shape = icon.pixmap(size);
    if (shape.isNull()) return;
    QPixmap tinted(shape.size());
    // Same density as the shape, so the shape covers all of it on dense screens too.
    tinted.setDevicePixelRatio(shape.devicePixelRatio());
    tinted.fill(Qt::transparent);
    {
        QPainter tp(&tinted);
        tp.drawPixmap(0, 0, shape);
        tp.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tp.fillRect(tinted.rect(), color);
    }
    painter.drawPixmap(target, tinted, QRectF(tinted.rect()));
}

QPainterPath linePath(std::initializer_list<QPointF> points, bool closed) {
    QPainterPath path;
    for (auto point = points.begin(); point != points.end(); ++point) {
        if (point == points.begin()) {
            path.moveTo(*point);
        } else {
            path.lineTo(*point);
        }
    }
    if (closed) path.closeSubpath();
    return path;
}
