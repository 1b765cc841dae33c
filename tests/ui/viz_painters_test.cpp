/*
 * Checks the instrument painters by calling their calculation methods directly and by rendering
 * them at one pixel per unit and sampling single pixels. The sample positions come from layout
 * constants repeated here, such as centres, radii and plot bands, so a layout change in a painter
 * needs the same change in this file. Where antialiasing or blending is involved, colours are
 * compared with a tolerance. The last test covers which differences between two painters call for
 * a repaint.
 */
#include "ui/viz_painters.h"

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QtMath>
#include <cmath>

#include "ui/theme.h"
#include "ui_test_support.h"

namespace {

const QColor white{Qt::white};
const QColor red{0xE5, 0x39, 0x35};
const QColor orange{0xFF, 0x98, 0x00};
const QColor green{0x4C, 0xAF, 0x50};

// The pixel under the point at clockwise angle `deg` on a circle around c.
QColor onCircle(const QImage& image, QPointF c, double r, double deg) {
    // Image y grows downwards, so angles run clockwise: 0 is right, 90 is the bottom and 270 the
    // top. Angles above 360 wrap, so 388 is the same point as 28. Rounding down picks the pixel
    // that contains the point.
    const double a = qDegreesToRadians(deg);
    return image.pixelColor(static_cast<int>(std::floor(c.x() + r * std::cos(a))),
                            static_cast<int>(std::floor(c.y() + r * std::sin(a))));
}

// Gauge on its dashboard canvas: centre (90, 80), radius 75.
const QSize gaugeSize{180, 160};
const QPointF gaugeCentre{90, 80};
constexpr double gaugeRadius = 75;

}  // namespace

TEST(GaugePainter, ZeroDrawsOnlyTrackAndTicks) {
    const QImage black = renderPainter(GaugePainter{0.0, Qt::black}, gaugeSize, white);
    const QImage redImage = renderPainter(GaugePainter{0.0, red}, gaugeSize, white);
    EXPECT_EQ(black, redImage);  // the colour is not used at all
    for (double deg : {152.0, 200.0, 270.0, 330.0, 388.0})
        EXPECT_TRUE(nearColor(onCircle(black, gaugeCentre, gaugeRadius, deg), QColor(0xE0, 0xE0, 0xE0)))
            << deg;
    // The gap at the bottom stays empty; the ticks are faint lines just outside the track.
    EXPECT_EQ(onCircle(black, gaugeCentre, gaugeRadius, 90), white);
    // The tick covers this pixel only in part, so the check accepts a range between 0xEF and just
    // below white instead of one colour.
    const QColor tick = onCircle(black, gaugeCentre, gaugeRadius + 10.5, 150);
    EXPECT_LT(tick.red(), 255);
    EXPECT_GE(tick.red(), 0xEF);
    EXPECT_EQ(onCircle(black, gaugeCentre, gaugeRadius + 10.5, 180), white);  // no tick between
}

TEST(GaugePainter, OverfullValueDrawsTheWholeArcWithSweepGradient) {
    const QImage over130 = renderPainter(GaugePainter{1.3, red}, gaugeSize, white);
    EXPECT_EQ(over130, renderPainter(GaugePainter{1.0, red}, gaugeSize, white));
    // Full colour at the end, 60 % at the start (over the grey track).
    EXPECT_TRUE(nearColor(onCircle(over130, gaugeCentre, gaugeRadius, 388), red, 4));
    // The sample lies 2 degrees into a 240 degree sweep from 150 to 390, so its opacity is 0.6 +
    // 0.4 * 2 / 240 = 0.603. Over the grey track this gives a green channel of about 123.
    const QColor startExpected = over(LGTheme::withOpacity(red, 0.603), QColor(0xE0, 0xE0, 0xE0));
    EXPECT_TRUE(nearColor(onCircle(over130, gaugeCentre, gaugeRadius, 152), startExpected, 6));
    EXPECT_EQ(onCircle(over130, gaugeCentre, gaugeRadius, 90), white);
}

TEST(GaugePainter, PartialValueStopsAtItsAngle) {
    const QImage half = renderPainter(GaugePainter{0.5, Qt::black}, gaugeSize, white);
    // Half of the 240 degrees from 150 ends at 270. The samples lie on both sides: 265 is still
    // coloured and 285 shows the track.
    EXPECT_TRUE(nearColor(onCircle(half, gaugeCentre, gaugeRadius, 265), Qt::black, 6));
    EXPECT_TRUE(nearColor(onCircle(half, gaugeCentre, gaugeRadius, 285), QColor(0xE0, 0xE0, 0xE0)));
}

namespace {

const QSize arcSize{200, 145};

// A function rather than a constant, because font metrics need a running application and a
// namespace constant would be computed before there is one. The height of the title line moves the
// centre down, so y depends on the loaded font.
QPointF arcCentre() {
    const double labelHeight = QFontMetricsF(sansStyle(9, 600, Qt::black, 0.5).font()).height();
    const double radius = (arcSize.width() - 24) / 2.0 * 0.72;
    return {arcSize.width() / 2.0, 12 + labelHeight + 10 + radius};
}

// Equals 63.36, the same radius as in arcCentre. The width is repeated as a number because arcSize
// is not constexpr, so both must change together.
constexpr double arcRadius = (200 - 24) / 2.0 * 0.72;

}  // namespace

TEST(RadialArcPainter, TinyValueDrawsNoValueArc) {
    const QImage image =
        renderPainter(RadialArcPainter{0.0005, std::nullopt, "GB/s", "NCCL AllReduce"}, arcSize, white);
    for (double deg : {137.0, 200.0, 270.0, 340.0, 403.0})
        EXPECT_TRUE(nearColor(onCircle(image, arcCentre(), arcRadius, deg), QColor(0xDC, 0xDC, 0xE0))) << deg;
}

TEST(RadialArcPainter, FullValueRunsFromPureRedToPureGreen) {
    const QImage image =
        renderPainter(RadialArcPainter{1.0, "2000.0", "TFLOPS", "FP16 TFLOPS"}, arcSize, white);
    // With 80 segments over the 270 degrees from 135 to 405, each spans 3.375 degrees, so samples
    // 1.5 degrees from the ends fall in the first and last one. The third sample below follows
    // from p = (56 + 0.5) / 80 = 0.70625 and 135 + 270 * p = 325.7.
    EXPECT_TRUE(nearColor(onCircle(image, arcCentre(), arcRadius, 136.5), red));    // first segment
    EXPECT_TRUE(nearColor(onCircle(image, arcCentre(), arcRadius, 403.5), green));  // last segment
    // Segment 56 sits at p = 0.70625: orange blended to green by 0.590.
    EXPECT_TRUE(
        nearColor(onCircle(image, arcCentre(), arcRadius, 325.7), lerpColor(orange, green, 0.10625 / 0.18)));
}

TEST(RadialArcPainter, ColourScaleStops) {
    EXPECT_EQ(viz::arcColor(0.0), red);
    EXPECT_EQ(viz::arcColor(0.4), red);
    // Red holds up to 0.4 and orange is reached at 0.6, so 0.5 is half way: (0.5 - 0.4) / 0.2.
    EXPECT_EQ(viz::arcColor(0.5), lerpColor(red, orange, 0.5));
    EXPECT_EQ(viz::arcColor(0.6), orange);
    EXPECT_EQ(viz::arcColor(0.78), green);
    EXPECT_EQ(viz::arcColor(1.0), green);
}

namespace {

// Lit dots among the given centres (lit: the fill colour; unlit: #E8E8E8; anything else fails).
int countLit(const QImage& image, const DotMatrixPainter& painter, int columns, int rows, double x0,
             double yBottom) {
    // Dots are 10 px apart, with columns going right from x0 and rows going up from yBottom. The
    // colour must match exactly, so the given centres have to hit fully covered pixels.
    int lit = 0;
    for (int i = 0; i < columns; ++i) {
        for (int j = 0; j < rows; ++j) {
            const QColor c =
                image.pixelColor(static_cast<int>(x0 + 10 * i), static_cast<int>(yBottom - 10 * j));
            if (c == painter.fillColor()) {
                ++lit;
            } else {
                // EXPECT does not stop the loop, so each wrong dot is reported with its column and
                // row.
                EXPECT_EQ(c, QColor(0xE8, 0xE8, 0xE8)) << "dot " << i << "," << j;
            }
        }
    }
    return lit;
}

}  // namespace

TEST(DotMatrixPainter, HalfOf192OnTheDashboardCanvas) {
    const DotMatrixPainter painter{96, 192};
    const auto grid = painter.grid({300, 160});
    // A dot is 7 px wide, so n dots need 10 n - 3 px. Of the 276 px between 12 and 288, 27 columns
    // take 267 and 28 would need 277. In the 92 px high band, 9 rows take 87 and 10 would need 97.
    EXPECT_EQ(grid.columns, 27);
    EXPECT_EQ(grid.rows, 9);
    EXPECT_EQ(grid.lit, 122);  // 121.5 rounds away from zero
    const QImage image = renderPainter(painter, {300, 160});
    // Centres: x = 20 + 10 i, y = 146 - 10 j (grid centred in 12..288 and in the band 60..152).
    EXPECT_EQ(countLit(image, painter, 27, 9, 20, 146), 122);
    // Column by column, bottom to top: 13 full columns, then 5 dots of the 14th.
    EXPECT_EQ(image.pixelColor(20 + 130, 146 - 40), painter.fillColor());
    // Column 13 counts from 0 and holds the last 122 - 13 * 9 = 5 lit dots, so j = 4 is lit and j
    // = 5 is not. The next line checks the top dot of the full column before it.
    EXPECT_EQ(image.pixelColor(20 + 130, 146 - 50), QColor(0xE8, 0xE8, 0xE8));
    EXPECT_EQ(image.pixelColor(20 + 120, 146 - 80), painter.fillColor());
    EXPECT_EQ(painter.fillColor(), lerpColor(green, orange, 0.5 / 0.7));
    EXPECT_EQ(painter.usedText(), "96.0");
    EXPECT_EQ(painter.percentText(), "50.0%");
    EXPECT_EQ(painter.totalText(), "/ 192 GB");
}

TEST(DotMatrixPainter, NothingUsedShowsDashAndNoLitDots) {
    const DotMatrixPainter painter{0, 192};
    EXPECT_EQ(painter.usedText(), "\u2014");
    EXPECT_EQ(painter.percentText(), "0.0%");
    EXPECT_EQ(painter.grid({300, 160}).lit, 0);
    // countLit also demands the unlit colour at the other positions, so this proves that the empty
    // grid is still drawn.
    EXPECT_EQ(countLit(renderPainter(painter, {300, 160}), painter, 27, 9, 20, 146), 0);
}

TEST(DotMatrixPainter, ColourTurnsRedAsMemoryFills) {
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((DotMatrixPainter{0.7 * 192, 192}.fillColor()), orange);
    EXPECT_EQ((DotMatrixPainter{192, 192}.fillColor()), red);
    EXPECT_EQ((DotMatrixPainter{400, 192}.fraction()), 1.0);
    // A zero total divides by nothing: treated as nothing in use.
    EXPECT_EQ((DotMatrixPainter{50, 0}.fraction()), 0.0);
}

TEST(DotMatrixPainter, GridKeepsOneColumnAndStopsAt30By15) {
    const DotMatrixPainter full{192, 192};
    // The margins of 12 on each side exceed the width of 20, and the height ends above the band's
    // start at 60. Both counts are still held at one.
    const auto narrow = full.grid({20, 40});
    EXPECT_EQ(narrow.columns, 1);
    EXPECT_EQ(narrow.rows, 1);
    // One dot centred in the inner width (x = 10) and in the band 60..152.
    const QImage narrowImage = renderPainter(full, {20, 160});
    EXPECT_EQ(countLit(narrowImage, full, 1, 9, 10, 146), 9);

    // There would be room for 97 columns in the inner 976 px and for 33 rows in the band 60..392,
    // so both upper limits apply.
    const auto wide = full.grid({1000, 400});
    EXPECT_EQ(wide.columns, 30);
    EXPECT_EQ(wide.rows, 15);
    EXPECT_EQ(wide.lit, 450);
    // Grid 297 x 147 centred: first centre x = 355, bottom row y = 296.
    const QImage wideImage = renderPainter(full, {1000, 400});
    EXPECT_EQ(countLit(wideImage, full, 30, 15, 355, 296), 450);
    // renderPainter fills with transparent by default, so alpha 0 means that nothing was painted
    // here.
    EXPECT_EQ(wideImage.pixelColor(355 + 300, 296).alpha(), 0);  // no 31st column
    EXPECT_EQ(wideImage.pixelColor(355, 296 - 150).alpha(), 0);  // no 16th row
}

namespace {

const QSize chartSize{300, 160};
// Plot band 64..152, warning line at 64 + 0.08 * 88.
constexpr double chartBottom = 152;
// About 71.04, which leaves 80.96 px between the baseline and the maximum. The y values expected
// below are fractions of that height.
constexpr double chartWarning = 64 + 0.08 * 88;

// Sets the live value to the last sample, so the last point lies where the history puts it until a
// test changes liveValue. No value text is set.
TimeSeriesChartPainter chart(std::vector<double> history, double maxValue, double enter = 1) {
    TimeSeriesChartPainter p;
    p.history = std::move(history);
    p.liveValue = p.history.empty() ? 0 : p.history.back();
    p.maxValue = maxValue;
    p.enter = enter;
    p.unit = "W";
    p.label = "TDP (Total)";
    return p;
}

bool isWhiteCentre(const QImage& image, double x, double y) {
    return image.pixelColor(static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y))) ==
           QColor(Qt::white);
}

}  // namespace

TEST(TimeSeriesChartPainter, OneSampleIsDrawnAtTheLeftEdge) {
    const auto painter = chart({50}, 100);
    // 50 of 100 gives 152 - 0.5 * 80.96 = 111.52.
    const double y = chartBottom - 0.5 * (chartBottom - chartWarning);
    EXPECT_EQ(painter.pointAt(0, chartSize), QPointF(12, y));
    const QImage image = renderPainter(painter, chartSize);
    EXPECT_TRUE(isWhiteCentre(image, 12, y));
    EXPECT_TRUE(isWhiteCentre(image, 11.5, y));
    EXPECT_FALSE(isWhiteCentre(image, 150, y));
    // The dot ring at t = 0.5: green blended to orange by 0.5 / 0.6.
    EXPECT_TRUE(nearColor(image.pixelColor(14, static_cast<int>(y)), lerpColor(green, orange, 0.5 / 0.6), 6));
}

// A maximum of 0 cannot serve as a divisor. With 1 in its place, 0.5 lands at the same height as
// 50 of 100 in the test above.
TEST(TimeSeriesChartPainter, ZeroMaximumScalesAgainstOne) {
    const auto painter = chart({0.5}, 0);
    const double y = chartBottom - 0.5 * (chartBottom - chartWarning);
    EXPECT_EQ(painter.pointAt(0, chartSize), QPointF(12, y));
    EXPECT_TRUE(isWhiteCentre(renderPainter(painter, chartSize), 12, y));
}

TEST(TimeSeriesChartPainter, MaximumSitsOnTheWarningLineAndLiveValueReplacesTheLast) {
    auto painter = chart({0, 100}, 100);
    EXPECT_EQ(painter.pointAt(1, chartSize), QPointF(288, chartWarning));
    EXPECT_EQ(painter.pointAt(0, chartSize), QPointF(12, chartBottom));
    painter.liveValue = 250;  // clamped to the maximum
    EXPECT_EQ(painter.pointAt(1, chartSize), QPointF(288, chartWarning));
    // Now 25 stands in for the stored 100: 152 - 0.25 * 80.96 = 131.76. Halving enter below halves
    // the height above the baseline as well, which gives 141.88.
    painter.liveValue = 25;
    EXPECT_DOUBLE_EQ(painter.pointAt(1, chartSize).y(), chartBottom - 0.25 * (chartBottom - chartWarning));
    painter.enter = 0.5;  // grows up from the baseline
    EXPECT_DOUBLE_EQ(painter.pointAt(1, chartSize).y(), chartBottom - 0.125 * (chartBottom - chartWarning));
    const QImage image = renderPainter(painter, chartSize);
    EXPECT_TRUE(isWhiteCentre(image, 288, painter.pointAt(1, chartSize).y()));
}

TEST(TimeSeriesChartPainter, NoCurveBeforeEnterOrWithoutHistory) {
    // The live values differ, 0 against 60, yet the images must be identical. At enter = 0.005
    // neither the curve nor its dot may leave a trace.
    const QImage empty = renderPainter(chart({}, 100), chartSize);
    const QImage notEntered = renderPainter(chart({50, 60}, 100, 0.005), chartSize);
    EXPECT_EQ(empty, notEntered);
    // Below the warning line nothing is drawn at all.
    for (int y = static_cast<int>(chartWarning) + 2; y < 160; y += 5)
        for (int x = 0; x < 300; x += 5) ASSERT_EQ(empty.pixelColor(x, y).alpha(), 0) << x << "," << y;
    // The dashed warning line itself is there.
    int dashPixels = 0;
    // Of the 276 columns, a solid line would colour all and a missing one none, so the limits of
    // 100 and 250 tell a dashed line from both.
    for (int x = 12; x < 288; ++x)
        dashPixels += empty.pixelColor(x, static_cast<int>(chartWarning)).alpha() > 0;
    EXPECT_GT(dashPixels, 100);
    EXPECT_LT(dashPixels, 250);
}

TEST(Painters, RepaintRules) {
    EXPECT_FALSE((GaugePainter{0.5, Qt::black}.shouldRepaint({0.5, Qt::black})));
    EXPECT_TRUE((GaugePainter{0.6, Qt::black}.shouldRepaint({0.5, Qt::black})));
    EXPECT_TRUE((GaugePainter{0.5, Qt::red}.shouldRepaint({0.5, Qt::black})));

    const RadialArcPainter arc{0.5, "1.0", "GB/s", "A"};
    // Unit and title differ here and do not count, whereas the fraction and the value text do. For
    // the dot matrix below, a different total with the same amount in use does not count either.
    EXPECT_FALSE(arc.shouldRepaint({0.5, "1.0", "TFLOPS", "B"}));
    EXPECT_TRUE(arc.shouldRepaint({0.4, "1.0", "GB/s", "A"}));
    EXPECT_TRUE(arc.shouldRepaint({0.5, std::nullopt, "GB/s", "A"}));

    EXPECT_FALSE((DotMatrixPainter{10, 192}.shouldRepaint({10, 80})));
    EXPECT_TRUE((DotMatrixPainter{11, 192}.shouldRepaint({10, 192})));

    const auto base = chart({1, 2, 3}, 10);
    auto same = base;
    same.liveValue = 7;  // the live value alone does not decide
    same.label = "other";
    EXPECT_FALSE(base.shouldRepaint(same));
    auto more = base;
    // A longer history counts, as does a changed last sample at equal length. The two progress
    // values, enter and transition, each count on their own, so animation steps get painted while
    // the data stays the same.
    more.history.push_back(4);
    EXPECT_TRUE(more.shouldRepaint(base));
    auto lastDiffers = base;
    lastDiffers.history.back() = 9;
    EXPECT_TRUE(lastDiffers.shouldRepaint(base));
    auto entering = base;
    entering.enter = 0.5;
    EXPECT_TRUE(entering.shouldRepaint(base));
    auto gliding = base;
    gliding.transition = 0.5;
    EXPECT_TRUE(gliding.shouldRepaint(base));
}
