#include <QPainter>
#include <algorithm>
#include <cmath>

#include "ui/viz_painters.h"
#include "ui/viz_style.h"

namespace {

constexpr double dotRadius = 3.5;
constexpr double pitch = 10;
constexpr double gridTop = 60;
const QColor unlitColor{0xE8, 0xE8, 0xE8};

}  // namespace

double DotMatrixPainter::fraction() const {
    // A missing or zero total would divide by zero; nothing is known to be in use then.
    if (!(total > 0) || !std::isfinite(used)) return 0;
    return std::clamp(used / total, 0.0, 1.0);
}

QColor DotMatrixPainter::fillColor() const {
    // Here high use is bad: green when little is used, through orange, to red when full.
    const double f = fraction();
    if (f <= 0.7) return lerpColor(viz::green, viz::orange, f / 0.7);
    return lerpColor(viz::orange, viz::red, (f - 0.7) / 0.3);
}

QString DotMatrixPainter::usedText() const {
    return used > 0 ? QString::number(used, 'f', 1) : viz::missingValue;
}

QString DotMatrixPainter::percentText() const {
    return QString::number(100 * fraction(), 'f', 1) + QLatin1Char('%');
}

QString DotMatrixPainter::totalText() const {
    return QStringLiteral("/ %1 GB").arg(std::isfinite(total) ? QString::number(std::llround(total))
                                                              : viz::missingValue);
}

DotMatrixPainter::Grid DotMatrixPainter::grid(QSizeF size) const {
    const double innerWidth = size.width() - 24;
    Grid g;
    g.columns = std::clamp(static_cast<int>(std::floor((innerWidth + 3) / pitch)), 1, 30);
    g.rows = std::clamp(static_cast<int>(std::floor((size.height() - 65) / pitch)), 1, 15);
    g.lit = static_cast<int>(std::round(g.columns * g.rows * fraction()));  // halves away from zero
    return g;
}

void DotMatrixPainter::paint(QPainter& p, QSizeF size) const {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QColor k = fillColor();

    const viz::TextBlock title = viz::layoutText(QStringLiteral("Memory"), viz::labelStyle());
    viz::drawText(p, title, {12, 12});

    const viz::TextBlock main = viz::layoutText(usedText(), viz::mainStyle());
    const QPointF mainAt(12, 12 + title.height + 2);
    viz::drawText(p, main, mainAt);

    const viz::TextBlock unit = viz::layoutText(QStringLiteral(" GB  "), viz::unitStyle());
    const viz::TextBlock percent =
        viz::layoutText(percentText(), sansStyle(10, 500, LGTheme::withOpacity(k, 0.7)));
    const double suffixBottom = mainAt.y() + main.height - 2;
    const double suffixX = mainAt.x() + main.width + 2;
    viz::drawText(p, unit, {suffixX, suffixBottom - unit.height});
    viz::drawText(p, percent, {suffixX + unit.width, suffixBottom - percent.height});

    const viz::TextBlock totalBlock =
        viz::layoutText(totalText(), sansStyle(9, 500, QColor(0xBB, 0xBB, 0xBB)));
    viz::drawText(p, totalBlock, {size.width() - 12 - totalBlock.width, 12});

    const Grid g = grid(size);
    const double innerWidth = size.width() - 24;
    const double gridWidth = g.columns * pitch - (pitch - 2 * dotRadius);
    const double gridHeight = g.rows * pitch - (pitch - 2 * dotRadius);
    const double bandHeight = size.height() - 8 - gridTop;
    const double left = 12 + (innerWidth - gridWidth) / 2;
    const double top = gridTop + (bandHeight - gridHeight) / 2;
    p.setPen(Qt::NoPen);
    for (int i = 0; i < g.columns; ++i) {
        for (int j = 0; j < g.rows; ++j) {
            // Rows count from the bottom, so each column fills bottom to top, columns left to right.
            const QPointF centre(left + dotRadius + i * pitch, top + gridHeight - dotRadius - j * pitch);
            p.setBrush(g.rows * i + j < g.lit ? k : unlitColor);
            p.drawEllipse(centre, dotRadius, dotRadius);
        }
    }
    p.restore();
}

bool DotMatrixPainter::shouldRepaint(const DotMatrixPainter& old) const { return used != old.used; }
