#pragma once

#include <QEasingCurve>

// Cubic Bézier timing functions (as in CSS): control points (x1, y1) and (x2, y2) between (0, 0) and
// (1, 1). `at` maps the elapsed fraction t to the eased progress.
struct CubicBezierEasing {
    double x1, y1, x2, y2;
    double at(double t) const;
};

inline constexpr CubicBezierEasing easeOut{0.0, 0.0, 0.58, 1.0};
inline constexpr CubicBezierEasing easeInOut{0.42, 0.0, 0.58, 1.0};
inline constexpr CubicBezierEasing easeOutCubic{0.215, 0.61, 0.355, 1.0};

// The same curves for Qt's animation classes.
QEasingCurve easeOutCurve();
QEasingCurve easeInOutCurve();
QEasingCurve easeOutCubicCurve();
