#include <QPainter>
#include <algorithm>

#include "ui/viz_painters.h"
#include "ui/viz_style.h"

namespace {

constexpr double startAngle = 2.356194490192345;  // 135 degrees
constexpr double fullSweep = 4.71238898038469;    // 270 degrees
constexpr int segments = 80;
constexpr double stroke = 3;
constexpr double gapClosing = 0.02;  // radians added to each segment so no hairline shows between them
const QColor trackColor{0xDC, 0xDC, 0xE0};

}  // namespace

void RadialArcPainter::paint(QPainter& p, QSizeF size) const {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const viz::TextBlock title = viz::layoutText(label, viz::labelStyle());
    viz::drawText(p, title, {12, 12});

    const double radius = (size.width() - 24) / 2 * 0.72;
    const QPointF c(size.width() / 2, 12 + title.height + 10 + radius);

    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(trackColor, stroke, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(viz::arcPath(c, radius, startAngle, fullSweep));

    const double v = std::clamp(value, 0.0, 1.0);
    if (v > 0.001) {
        const double sweep = fullSweep * v;
        for (int i = 0; i < segments; ++i) {
            const double from = startAngle + static_cast<double>(i) / segments * sweep;
            const double position = (i + 0.5) / segments * v;
            const bool end = i == 0 || i == segments - 1;
            p.setPen(QPen(viz::arcColor(position), stroke, Qt::SolidLine, end ? Qt::RoundCap : Qt::FlatCap));
            p.drawPath(viz::arcPath(c, radius, from, sweep / segments + gapClosing));
        }
    }

    const viz::TextBlock main = viz::layoutText(valueText.value_or(viz::missingValue), viz::mainStyle());
    const viz::TextBlock unit = viz::layoutText(unitText, viz::unitStyle());
    const double top = c.y() - (main.height + 2 + unit.height) / 2;
    viz::drawText(p, main, {c.x() - main.width / 2, top});
    viz::drawText(p, unit, {c.x() - unit.width / 2, top + main.height + 2});
    p.restore();
}

bool RadialArcPainter::shouldRepaint(const RadialArcPainter& old) const {
    return value != old.value || valueText != old.valueText;
}
