#pragma once

#include <QColor>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <optional>
#include <vector>

class QPainter;

// The dashboard's hand-drawn instruments. A painter is an immutable value, rebuilt for every frame and
// drawn on a canvas of the size its layout gives; `shouldRepaint` says whether a new painter differs
// from the one on screen in a way that needs drawing. Internal to the widget library: the dashboard's
// widgets and the viz wrappers draw with them, nothing outside src/ui does.

// The run progress gauge: a 240-degree arc open at the bottom.
struct GaugePainter {
    double value = 0;  // 0..1, clamped when drawn
    QColor color;

    void paint(QPainter& p, QSizeF size) const;
    bool shouldRepaint(const GaugePainter& old) const;
};

// A 270-degree throughput arc coloured from red through orange to green as it fills.
struct RadialArcPainter {
    double value = 0;  // 0..1
    std::optional<QString> valueText;
    QString unitText;
    QString label;

    void paint(QPainter& p, QSizeF size) const;
    bool shouldRepaint(const RadialArcPainter& old) const;
};

// GPU memory as a grid of dots that fill column by column, green when little is used, red when full.
struct DotMatrixPainter {
    double used = 0;   // GB
    double total = 0;  // GB

    struct Grid {
        int columns = 1;
        int rows = 1;
        int lit = 0;
    };
    // The grid drawn on a canvas of this size.
    Grid grid(QSizeF size) const;
    // Fraction in use, 0..1 (0 when the total is not positive).
    double fraction() const;
    // The colour of the lit dots and the percentage.
    QColor fillColor() const;
    // "48.0" (or a dash when nothing is used), "50.0%", "/ 192 GB".
    QString usedText() const;
    QString percentText() const;
    QString totalText() const;

    void paint(QPainter& p, QSizeF size) const;
    bool shouldRepaint(const DotMatrixPainter& old) const;
};

// A smooth time series (power, temperature, utilisation) scaled so that maxValue sits on the warning line.
struct TimeSeriesChartPainter {
    std::vector<double> history;
    double enter = 1;  // 0..1: grows the curve up from the baseline
    std::optional<QString> valueText;
    QString unit;
    QString label;
    double maxValue = 1;
    double liveValue = 0;   // drawn in place of the last history value
    double transition = 1;  // 0..1, only used to decide repaints

    // Plot band and warning line on a canvas of this size.
    static double plotTop() { return 64; }
    static double plotBottom(QSizeF size) { return size.height() - 8; }
    static double warningY(QSizeF size);
    // Where point i of the current history is drawn.
    QPointF pointAt(std::size_t i, QSizeF size) const;

    void paint(QPainter& p, QSizeF size) const;
    bool shouldRepaint(const TimeSeriesChartPainter& old) const;
};

// Shared colour scale of the instruments.
namespace viz {
inline const QColor red{0xE5, 0x39, 0x35};
inline const QColor orange{0xFF, 0x98, 0x00};
inline const QColor green{0x4C, 0xAF, 0x50};
// Colour of the radial arc at position p (0..1) along the scale.
QColor arcColor(double p);
}  // namespace viz
