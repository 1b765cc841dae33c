#pragma once

#include <QColor>
#include <QIcon>
#include <QPainterPath>
#include <QRectF>
#include <initializer_list>

class QPainter;

// Draws the icon's shape in one colour (the icons of buttons change colour with their state).
void drawTintedIcon(QPainter& painter, const QRectF& target, const QIcon& icon, QColor color);

// The line through the points, in order; closed back to the first when asked (the icons' strokes and
// filled shapes).
QPainterPath linePath(std::initializer_list<QPointF> points, bool closed = false);
