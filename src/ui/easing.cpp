#include "ui/easing.h"

#include <algorithm>
#include <cmath>

namespace {

double bezier(double a, double b, double s) {
    // One coordinate of the curve through 0, a, b, 1 at parameter s.
    const double u = 1 - s;
    return 3 * u * u * s * a + 3 * u * s * s * b + s * s * s;
}

double bezierSlope(double a, double b, double s) {
    const double u = 1 - s;
    return 3 * u * u * a + 6 * u * s * (b - a) + 3 * s * s * (1 - b);
}

double easeOutFn(qreal t) { return easeOut.at(t); }
double easeInOutFn(qreal t) { return easeInOut.at(t); }
double easeOutCubicFn(qreal t) { return easeOutCubic.at(t); }

QEasingCurve custom(QEasingCurve::EasingFunction fn) {
    QEasingCurve curve;
    curve.setCustomType(fn);
    return curve;
}

}  // namespace

double CubicBezierEasing::at(double t) const {
    t = std::clamp(t, 0.0, 1.0);
    if (t == 0.0 || t == 1.0) return t;
    // Find the parameter whose x is t: Newton steps first, bisection when the slope is too flat.
    double s = t;
    for (int i = 0; i < 8; ++i) {
        const double err = bezier(x1, x2, s) - t;
        if (std::abs(err) < 1e-7) return bezier(y1, y2, s);
        const double slope = bezierSlope(x1, x2, s);
        if (std::abs(slope) < 1e-6) break;
        s = std::clamp(s - err / slope, 0.0, 1.0);
    }
    double lo = 0, hi = 1;
    s = t;
    for (int i = 0; i < 60; ++i) {
        const double x = bezier(x1, x2, s);
        if (std::abs(x - t) < 1e-9) break;
        (x < t ? lo : hi) = s;
        s = (lo + hi) / 2;
    }
    return bezier(y1, y2, s);
}

QEasingCurve easeOutCurve() { return custom(easeOutFn); }
QEasingCurve easeInOutCurve() { return custom(easeInOutFn); }
QEasingCurve easeOutCubicCurve() { return custom(easeOutCubicFn); }
