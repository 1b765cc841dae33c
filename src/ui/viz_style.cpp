/*
 * Supplies the text, arc and colour helpers that the instrument painters draw with. Text takes two
 * steps: layoutText() measures a string and keeps its font and colour in a TextBlock, then
 * drawText() places that block, so callers can align by width and height before drawing.
 */
#include "ui/viz_style.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QtMath>
#include <algorithm>

#include "ui/viz_painters.h"

namespace viz {

TextStyle labelStyle() { return sansStyle(9, 600, QColor(0x99, 0x99, 0x99), 0.5); }
TextStyle mainStyle() { return sansStyle(22, 600, QColor(0x22, 0x22, 0x22)); }
TextStyle unitStyle() { return sansStyle(10, 500, QColor(0x99, 0x99, 0x99)); }

TextBlock layoutText(const QString& text, const TextStyle& style) {
    TextBlock block{text, style.font(), style.color};
    const QFontMetricsF fm(block.font);
    block.width = fm.horizontalAdvance(text);
    block.height = fm.height();
    return block;
}

void drawText(QPainter& p, const TextBlock& block, QPointF topLeft) {
    p.setFont(block.font);
    p.setPen(block.color);
    // QPainter places text by its baseline, so the ascent is added to get there from the top edge.
    p.drawText(QPointF(topLeft.x(), topLeft.y() + QFontMetricsF(block.font).ascent()), block.text);
}

QPainterPath arcPath(QPointF c, double r, double start, double sweep) {
    // Qt measures arc angles in degrees counter-clockwise on screen; ours run clockwise.
    const QRectF box(c.x() - r, c.y() - r, 2 * r, 2 * r);
    QPainterPath path;
    // Moves to the start of the arc first; arcTo() alone would join it to the path's origin with a
    // straight line.
    path.arcMoveTo(box, -qRadiansToDegrees(start));
    path.arcTo(box, -qRadiansToDegrees(start), -qRadiansToDegrees(sweep));
    return path;
}

// Each blend divides by the width of its range, so neighbours meet without a jump: 0.5 is halfway
// from red to orange, 0.69 halfway from orange to green.
QColor arcColor(double p) {
    if (p <= 0.4) return red;
    if (p <= 0.6) return lerpColor(red, orange, (p - 0.4) / 0.2);
    if (p <= 0.78) return lerpColor(orange, green, (p - 0.6) / 0.18);
    return green;
}

}  // namespace viz
