#include <QConicalGradient>
#include <QPainter>
#include <QtMath>
#include <algorithm>
#include <cmath>

#include "ui/theme.h"
#include "ui/viz_painters.h"
#include "ui/viz_style.h"

namespace {

constexpr double startAngle = 2.6179938779914944;  // 150 degrees
constexpr double fullSweep = 4.1887902047863905;   // 240 degrees
constexpr double stroke = 10;
const QColor trackColor{0xE0, 0xE0, 0xE0};

}  // namespace

void GaugePainter::paint(QPainter& p, QSizeF size) const {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c(size.width() / 2, size.height() / 2);
    const double r = (std::min(size.width(), size.height()) - 10) / 2;

    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(trackColor, stroke, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(viz::arcPath(c, r, startAngle, fullSweep));

    if (value > 0) {
        const double v = std::clamp(value, 0.0, 1.0);
        const double sweep = fullSweep * v;
        // Qt's conical gradient runs counter-clockwise on screen from its angle, so positions along our
        // clockwise arc decrease from the start. The seam is put straight down, in the gauge's gap, so the
        // round caps at both ends take the colours next to them.
        const double seamDeg = 90;  // clockwise from +x, i.e. straight down
        const double fromSeam = qRadiansToDegrees(startAngle) - seamDeg;  // 60 degrees
        const double startPos = 1.0 - fromSeam / 360.0;
        const double endPos = startPos - qRadiansToDegrees(sweep) / 360.0;
        QConicalGradient gradient(c, 360 - seamDeg);
        gradient.setColorAt(0.0, color);
        gradient.setColorAt(std::max(0.0, endPos), color);
        gradient.setColorAt(startPos, LGTheme::withOpacity(color, 0.6));
        gradient.setColorAt(1.0, LGTheme::withOpacity(color, 0.6));
        p.setPen(QPen(QBrush(gradient), stroke, Qt::SolidLine, Qt::RoundCap));
        p.drawPath(viz::arcPath(c, r, startAngle, sweep));
    }

    p.setPen(QPen(LGTheme::withOpacity(trackColor, 0.5), 1.5, Qt::SolidLine, Qt::RoundCap));
    for (int k = 0; k < 5; ++k) {
        const double a = startAngle + k * qDegreesToRadians(60.0);
        const QPointF dir(std::cos(a), std::sin(a));
        p.drawLine(c + dir * (r + 8), c + dir * (r + 13));
    }
    p.restore();
}

bool GaugePainter::shouldRepaint(const GaugePainter& old) const {
    return value != old.value || color != old.color;
}
