#pragma once

#include <QFont>
#include <QPainterPath>
#include <QPointF>
#include <QString>

#include "ui/theme.h"

class QPainter;

// Text styles and drawing helpers shared by the instrument painters.
namespace viz {

TextStyle labelStyle();  // 9 px, 600, #999999, spacing 0.5
TextStyle mainStyle();   // 22 px, 600, #222222
TextStyle unitStyle();   // 10 px, 500, #999999

// Shown when a value is missing.
inline const QString missingValue = QStringLiteral("\u2014");

// A laid-out single line of text.
struct TextBlock {
    QString text;
    QFont font;
    QColor color;
    double width = 0;
    double height = 0;
};
TextBlock layoutText(const QString& text, const TextStyle& style);
// Draws the block with its top-left corner at the given point.
void drawText(QPainter& p, const TextBlock& block, QPointF topLeft);

// Arc of radius r around c from `start`, sweeping `sweep` (radians, clockwise on screen).
QPainterPath arcPath(QPointF c, double r, double start, double sweep);

}  // namespace viz
