#include "ui/dashboard/dashboard_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <cmath>
#include <functional>

#include "ui/icon_paint.h"

namespace {

// Every icon is drawn on a 24-unit grid scaled into its box.
void strokeOn(QPainter& p, const QColor& color, double width) {
    p.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
}

void fillOn(QPainter& p, const QColor& color) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
}

QPainterPath tick() { return linePath({{6, 12.5}, {10, 16.5}, {18, 8}}); }

// An exclamation mark on the centre line: a stroke from top to bottom and a dot below it.
void exclamation(QPainter& p, const QColor& color, double width, double top, double bottom, double dot) {
    p.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(12, top), QPointF(12, bottom));
    p.drawPoint(QPointF(12, dot));
}

void drawFilledCircleWithCut(QPainter& p, const QColor& color, const std::function<void(QPainter&)>& cut) {
    // The inner mark is cut out of the disc so it shows whatever lies beneath, as a glyph icon would.
    QImage layer(48, 48, QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    {
        QPainter lp(&layer);
        lp.setRenderHint(QPainter::Antialiasing);
        lp.scale(2, 2);
        lp.setPen(Qt::NoPen);
        lp.setBrush(color);
        lp.drawEllipse(QRectF(2, 2, 20, 20));
        lp.setCompositionMode(QPainter::CompositionMode_DestinationOut);
        cut(lp);
    }
    p.drawImage(QRectF(0, 0, 24, 24), layer);
}

}  // namespace

void drawDashIcon(QPainter& p, const QRectF& box, DashIcon icon, const QColor& color) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(box.topLeft());
    p.scale(box.width() / 24.0, box.height() / 24.0);
    switch (icon) {
        case DashIcon::check:
            strokeOn(p, color, 2.4);
            p.drawPath(tick());
            break;
        case DashIcon::checkFilled:
            drawFilledCircleWithCut(p, color, [](QPainter& lp) {
                strokeOn(lp, Qt::black, 2.4);
                lp.drawPath(tick());
            });
            break;
        case DashIcon::cancel:
            drawFilledCircleWithCut(p, color, [](QPainter& lp) {
                lp.setPen(QPen(Qt::black, 2.4, Qt::SolidLine, Qt::RoundCap));
                lp.drawLine(QPointF(8.5, 8.5), QPointF(15.5, 15.5));
                lp.drawLine(QPointF(15.5, 8.5), QPointF(8.5, 15.5));
            });
            break;
        case DashIcon::error:
            drawFilledCircleWithCut(p, color,
                                    [](QPainter& lp) { exclamation(lp, Qt::black, 2.6, 7, 13, 17); });
            break;
        case DashIcon::circle:
            strokeOn(p, color, 2);
            p.drawEllipse(QRectF(3, 3, 18, 18));
            break;
        case DashIcon::server:
            strokeOn(p, color, 1.8);
            p.drawRoundedRect(QRectF(3.5, 4, 17, 7), 1.8, 1.8);
            p.drawRoundedRect(QRectF(3.5, 13, 17, 7), 1.8, 1.8);
            p.setPen(QPen(color, 2.4, Qt::SolidLine, Qt::RoundCap));
            p.drawPoint(QPointF(7, 7.5));
            p.drawPoint(QPointF(7, 16.5));
            break;
        case DashIcon::hub: {
            strokeOn(p, color, 1.6);
            const QPointF c(12, 12);
            for (int k = 0; k < 6; ++k) {
                const double a = k * M_PI / 3 - M_PI / 2;
                const QPointF end(12 + 8 * std::cos(a), 12 + 8 * std::sin(a));
                p.drawLine(c, c + (end - c) * 0.72);
                p.drawEllipse(end, 2, 2);
            }
            p.setBrush(color);
            p.drawEllipse(c, 3, 3);
            break;
        }
        case DashIcon::sync: {
            strokeOn(p, color, 2);
            const QRectF ring(5, 5, 14, 14);
            p.drawArc(ring, 30 * 16, 150 * 16);
            p.drawArc(ring, 210 * 16, 150 * 16);
            p.drawPath(linePath({{5, 8.5}, {5.3, 12.8}, {9.2, 11.2}}));
            p.drawPath(linePath({{19, 15.5}, {18.7, 11.2}, {14.8, 12.8}}));
            break;
        }
        case DashIcon::play:
            fillOn(p, color);
            p.drawPath(linePath({{8, 5}, {19, 12}, {8, 19}}, true));
            break;
        case DashIcon::pause:
            fillOn(p, color);
            p.drawRoundedRect(QRectF(6.5, 5, 4, 14), 1, 1);
            p.drawRoundedRect(QRectF(13.5, 5, 4, 14), 1, 1);
            break;
        case DashIcon::stop:
            fillOn(p, color);
            p.drawRoundedRect(QRectF(6, 6, 12, 12), 1.5, 1.5);
            break;
        case DashIcon::clock:
            strokeOn(p, color, 1.8);
            p.drawEllipse(QRectF(3.5, 3.5, 17, 17));
            p.drawLine(QPointF(12, 7.5), QPointF(12, 12));
            p.drawLine(QPointF(12, 12), QPointF(15, 14));
            break;
        case DashIcon::timer:
            strokeOn(p, color, 1.8);
            p.drawEllipse(QRectF(4.5, 6, 15, 15));
            p.drawLine(QPointF(9.5, 2.8), QPointF(14.5, 2.8));
            p.drawLine(QPointF(12, 13.5), QPointF(12, 9.5));
            break;
        case DashIcon::support:
            strokeOn(p, color, 1.8);
            p.drawArc(QRectF(4.5, 4, 15, 15), 0, 180 * 16);
            p.setBrush(color);
            p.drawRoundedRect(QRectF(3.5, 11, 4, 6.5), 1.2, 1.2);
            p.drawRoundedRect(QRectF(16.5, 11, 4, 6.5), 1.2, 1.2);
            p.setBrush(Qt::NoBrush);
            p.drawArc(QRectF(9, 12, 10, 8.5), 270 * 16, 90 * 16);
            break;
        case DashIcon::lightbulb: {
            strokeOn(p, color, 1.7);
            QPainterPath bulb;
            bulb.moveTo(9.5, 16);
            bulb.cubicTo(9.5, 13.5, 6, 12.5, 6, 9);
            bulb.cubicTo(6, 5.5, 8.8, 3, 12, 3);
            bulb.cubicTo(15.2, 3, 18, 5.5, 18, 9);
            bulb.cubicTo(18, 12.5, 14.5, 13.5, 14.5, 16);
            bulb.closeSubpath();
            p.drawPath(bulb);
            p.drawLine(QPointF(9.5, 18.5), QPointF(14.5, 18.5));
            p.drawLine(QPointF(10.5, 21), QPointF(13.5, 21));
            break;
        }
        case DashIcon::warning:
            fillOn(p, color);
            p.drawPath(linePath({{12, 2.5}, {22.5, 20.5}, {1.5, 20.5}}, true));
            exclamation(p, Qt::white, 2.2, 9, 14, 17.5);
            break;
        case DashIcon::download:
            strokeOn(p, color, 2);
            p.drawLine(QPointF(12, 4), QPointF(12, 15));
            p.drawLine(QPointF(7.5, 10.5), QPointF(12, 15));
            p.drawLine(QPointF(16.5, 10.5), QPointF(12, 15));
            p.drawLine(QPointF(5, 19.5), QPointF(19, 19.5));
            break;
        case DashIcon::document:
            strokeOn(p, color, 1.8);
            p.drawPath(linePath({{6, 3}, {14, 3}, {19, 8}, {19, 21}, {6, 21}}, true));
            p.drawLine(QPointF(9, 12.5), QPointF(16, 12.5));
            p.drawLine(QPointF(9, 16.5), QPointF(16, 16.5));
            break;
    }
    p.restore();
}

QIcon dashIcon(DashIcon icon) {
    QPixmap pixmap(48, 48);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    drawDashIcon(p, QRectF(0, 0, 48, 48), icon, Qt::black);
    p.end();
    return QIcon(pixmap);
}

IconWidget::IconWidget(DashIcon icon, QColor color, int size, QWidget* parent)
    : QWidget(parent), _icon(icon), _color(color) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconWidget::setIcon(DashIcon icon, QColor color) {
    if (icon == _icon && color == _color) return;
    _icon = icon;
    _color = color;
    update();
}

void IconWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    drawDashIcon(p, QRectF(rect()), _icon, _color);
}
