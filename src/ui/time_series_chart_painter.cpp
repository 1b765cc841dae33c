/*
 * Draws a live line chart with a QPainter: a text header, a dashed warning line, then a coloured
 * curve with a glowing dot at its newest point. paint() takes its vertical scale from plotBottom()
 * and warningY() and asks pointAt() where each sample goes, so curve, gradients and dot colour
 * agree on what a height means. pointAt() swaps the last stored sample for liveValue, which lets
 * the newest point move between samples. shouldRepaint() tells the owner whether a new painter
 * value is worth drawing.
 */
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <algorithm>
#include <array>
#include <cmath>

#include "ui/viz_painters.h"
#include "ui/viz_style.h"

namespace {

const QColor warningColor{0xE8, 0xA0, 0xA0};
constexpr double glowRadius = 6;
constexpr double glowSigma = 6;
constexpr double dotRadius = 3.5;
constexpr double centreRadius = 1.8;

// Opacity profile of a disc of radius 6 blurred with a Gaussian of sigma 6, sampled at even distances from
// its centre out to where it fades away; computed once by summing the Gaussian over the disc.
constexpr int glowStops = 13;
// 6 + 3 * 6 = 24 pixels, so the 13 stops lie 24 / 12 = 2 pixels apart.
constexpr double glowReach = glowRadius + 3 * glowSigma;

const std::array<double, glowStops>& glowProfile() {
    static const std::array<double, glowStops> profile = [] {
        std::array<double, glowStops> out{};
        constexpr double step = 0.5;
        // Gives the Gaussian a total weight of 1 over the plane, so each sum is the share of it
        // that falls on the disc: about 0.39 at the centre, from 1 - exp(-36 / 72).
        const double norm = 1.0 / (2 * M_PI * glowSigma * glowSigma);
        for (int s = 0; s < glowStops; ++s) {
            const double d = glowReach * s / (glowStops - 1);
            double sum = 0;
            // Sums half-pixel cells at their midpoints, from -5.75 to 5.75 on both axes. The
            // blurred disc looks the same in all directions, so sampling along the x axis is
            // enough and only dx depends on d.
            for (double x = -glowRadius + step / 2; x < glowRadius; x += step) {
                for (double y = -glowRadius + step / 2; y < glowRadius; y += step) {
                    if (x * x + y * y > glowRadius * glowRadius) continue;
                    const double dx = x - d;
                    sum += std::exp(-(dx * dx + y * y) / (2 * glowSigma * glowSigma)) * step * step;
                }
            }
            out[s] = std::min(1.0, sum * norm);
        }
        return out;
    }();
    return profile;
}

// Stop s uses the same fraction of the reach as profile sample s, so the two must keep the same
// count. An opacity of 0.2 gives about 0.2 * 0.39 = 0.08 at the centre. Leaves the painter without
// a pen, which paint() relies on.
void drawGlow(QPainter& p, QPointF centre, QColor color, double opacity) {
    QRadialGradient gradient(centre, glowReach);
    const auto& profile = glowProfile();
    for (int s = 0; s < glowStops; ++s) {
        gradient.setColorAt(static_cast<double>(s) / (glowStops - 1),
                            LGTheme::withOpacity(color, opacity * profile[s]));
    }
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawEllipse(centre, glowReach, glowReach);
}

}  // namespace

double TimeSeriesChartPainter::warningY(QSizeF size) {
    return plotTop() + 0.08 * (plotBottom(size) - plotTop());
}

// On a 324 by 172 canvas with 4 samples, x runs 12, 112, 212, 312; the band is 64 to 164 and the
// warning line lies at 72. Half of maxValue then gives 164 - 0.5 * 92 = 118 once enter is 1. A
// lone sample divides by 1 instead of 0 and sits at the left margin.
QPointF TimeSeriesChartPainter::pointAt(std::size_t i, QSizeF size) const {
    const std::size_t n = history.size();
    const double bottom = plotBottom(size);
    const double yw = warningY(size);
    // Avoids dividing by zero or flipping the scale when maxValue is not positive.
    const double m = maxValue > 0 ? maxValue : 1;
    const double x =
        12 + static_cast<double>(i) / std::max<double>(static_cast<double>(n) - 1, 1) * (size.width() - 24);
    const double value = i + 1 == n ? liveValue : history[i];
    const double g = std::clamp(value / m, 0.0, 1.0);
    const double y = std::clamp(bottom - g * (bottom - yw) * enter, plotTop(), bottom);
    return {x, y};
}

void TimeSeriesChartPainter::paint(QPainter& p, QSizeF size) const {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const double w = size.width();
    const double bottom = plotBottom(size);
    const double yw = warningY(size);

    const viz::TextBlock title = viz::layoutText(label, viz::labelStyle());
    viz::drawText(p, title, {12, 12});
    const viz::TextBlock main = viz::layoutText(valueText.value_or(viz::missingValue), viz::mainStyle());
    const QPointF mainAt(12, 12 + title.height + 2);
    viz::drawText(p, main, mainAt);
    const viz::TextBlock unitText = viz::layoutText(QStringLiteral(" ") + unit, viz::unitStyle());
    // Places the unit's bottom edge 2 pixels above that of the value, so the small text sits near
    // the foot of the large one.
    viz::drawText(p, unitText, {mainAt.x() + main.width + 2, mainAt.y() + main.height - 2 - unitText.height});

    p.setPen(QPen(warningColor, 0.8));
    // Dashes of 4 pixels with gaps of 3; the last one is cut at the right margin.
    for (double x = 12; x < w - 12; x += 7) p.drawLine(QPointF(x, yw), QPointF(std::min(x + 4, w - 12), yw));
    const viz::TextBlock caption =
        viz::layoutText(QStringLiteral("Warning Line"), sansStyle(7, 500, warningColor));
    viz::drawText(p, caption, {w - 12 - caption.width, yw - 2 - caption.height});

    // The header and warning line are already drawn, so an empty chart still shows them. Leaving
    // here also keeps points.front() and points.back() away from an empty vector.
    if (enter < 0.01 || history.empty()) {
        p.restore();
        return;
    }

    std::vector<QPointF> points;
    points.reserve(history.size());
    for (std::size_t i = 0; i < history.size(); ++i) points.push_back(pointAt(i, size));

    // Control points at the middle x keep the tangent flat at every sample.
    QPainterPath curve(points.front());
    for (std::size_t i = 1; i < points.size(); ++i) {
        const QPointF& a = points[i - 1];
        const QPointF& b = points[i];
        const double midX = (a.x() + b.x()) / 2;
        // From (12, 118) to (112, 72) the control points are (62, 118) and (62, 72). Their heights
        // are those of the two samples, so the curve never overshoots either one.
        curve.cubicTo(QPointF(midX, a.y()), QPointF(midX, b.y()), b);
    }

    QPainterPath area = curve;
    area.lineTo(points.back().x(), bottom);
    area.lineTo(points.front().x(), bottom);
    area.closeSubpath();
    // The gradient is tied to the canvas, not to the curve's own bounds, so a given height has the
    // same colour whatever the data.
    QLinearGradient areaFill(0, yw, 0, bottom);
    areaFill.setColorAt(0.0, LGTheme::withOpacity(viz::red, 0.35 * enter));
    areaFill.setColorAt(0.3, LGTheme::withOpacity(viz::orange, 0.25 * enter));
    areaFill.setColorAt(0.6, LGTheme::withOpacity(viz::green, 0.15 * enter));
    areaFill.setColorAt(1.0, LGTheme::withOpacity(viz::green, 0.02));
    p.fillPath(area, areaFill);

    QLinearGradient lineFill(0, yw, 0, bottom);
    lineFill.setColorAt(0.0, viz::red);
    lineFill.setColorAt(0.35, viz::orange);
    lineFill.setColorAt(0.7, viz::green);
    // drawPath() also fills with the current brush, so it is cleared to get the line alone.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QBrush(lineFill), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(curve);

    const QPointF last = points.back();
    // Height of the dot as drawn, 0 at the baseline and 1 on the warning line, so its colour
    // follows the entrance too. For example 0.3 is halfway from green to orange and 0.8 halfway
    // from orange to red.
    const double t = std::clamp((bottom - last.y()) / (bottom - yw), 0.0, 1.0);
    const QColor dot = t > 0.6 ? lerpColor(viz::orange, viz::red, (t - 0.6) / 0.4)
                               : lerpColor(viz::green, viz::orange, t / 0.6);
    drawGlow(p, last, dot, 0.2 * enter);
    // Must follow drawGlow(), which removed the pen; otherwise the thick gradient pen would
    // outline both discs.
    p.setBrush(dot);
    p.drawEllipse(last, dotRadius, dotRadius);
    p.setBrush(Qt::white);
    p.drawEllipse(last, centreRadius, centreRadius);
    p.restore();
}

bool TimeSeriesChartPainter::shouldRepaint(const TimeSeriesChartPainter& old) const {
    if (history.size() != old.history.size() || enter != old.enter || transition != old.transition)
        return true;
    // Sizes are equal by now, so a non-empty history means old.history has a last value as well. A
    // full history keeps its size when a sample arrives, which is why the last value is compared.
    return !history.empty() && history.back() != old.history.back();
}
