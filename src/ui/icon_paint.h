#pragma once

#include <QColor>
#include <QIcon>
#include <QRectF>

class QPainter;

// Draws the icon's shape in one colour (the icons of buttons change colour with their state).
void drawTintedIcon(QPainter& painter, const QRectF& target, const QIcon& icon, QColor color);
