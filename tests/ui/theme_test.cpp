/*
 * Pins down the theme's fonts, text styles, palette and scope lookup, together with colour
 * blending and the easing curves that animations use. Most expectations are literal values, so a
 * change to the palette has to be repeated here. The curves are instead compared with splines
 * built from the same control points.
 */
#include "ui/theme.h"

#include <gtest/gtest.h>

#include <QEasingCurve>
#include <QFontInfo>
#include <QWidget>

#include "core/errors.h"
#include "ui/easing.h"

TEST(Theme, BundledFontsResolveForBothFamilies) {
    ASSERT_TRUE(loadThemeFonts());
    // QFontInfo reports the font that was really matched, while QFont would just return the
    // requested name, so a silent fallback to another font shows up here.
    EXPECT_EQ(QFontInfo(sansStyle(14, 400, Qt::black).font()).family(), "Plus Jakarta Sans");
    EXPECT_EQ(QFontInfo(monoStyle(11, 500, Qt::black).font()).family(), "Roboto Mono");
}

TEST(Theme, TextStyleSetsPixelSizeWeightAndSpacing) {
    const QFont f = sansStyle(13, 500, Qt::black, 0.3).font();
    EXPECT_EQ(f.pixelSize(), 13);
    EXPECT_EQ(f.weight(), QFont::Medium);
    EXPECT_NEAR(f.letterSpacing(), 0.3, 1.0 / 64);  // Qt keeps spacing in 1/64 px
    EXPECT_EQ(f.letterSpacingType(), QFont::AbsoluteSpacing);
}

TEST(Theme, DerivedPaletteValues) {
    const LGTheme& t = LGTheme::standard();
    for (const QColor& c : t.bgGradientColors()) EXPECT_EQ(c, QColor(0xF5, 0xF5, 0xF5));
    // The alphas are shares of 255 rounded to whole numbers: 90 % is 229.5 and gives 230, 80 %
    // gives 204, and 30 % is 76.5 and gives 77.
    EXPECT_EQ(t.buttonText(), QColor(0x1A, 0x1A, 0x1A, 230));
    EXPECT_EQ(t.buttonIconEnabled(), QColor(0x1A, 0x1A, 0x1A, 204));
    EXPECT_EQ(t.buttonTextDisabled(), QColor(0x1A, 0x1A, 0x1A, 77));
    EXPECT_TRUE(t.hoverLiftShadow().empty());
    EXPECT_EQ(t.accent, QColor(0x2A, 0xBF, 0xBF));
    EXPECT_EQ(t.violet, QColor(0x7B, 0x61, 0xFF));
    EXPECT_EQ(t.glassTint.alpha(), 13);  // black at 5 %
}

TEST(Theme, ScopeIsFoundFromAnyDescendantAndMissingScopeFails) {
    QWidget root;
    QWidget middle(&root);
    QWidget leaf(&middle);
    EXPECT_THROW(LGThemeScope::of(&leaf), StateError);
    // The scope is installed after the failed lookup, so that failure must not be remembered for
    // leaf. Comparing addresses below proves that the shared theme itself is returned, not an
    // equal copy.
    LGThemeScope::install(&root);
    EXPECT_EQ(&LGThemeScope::of(&leaf), &LGTheme::standard());
    EXPECT_EQ(&LGThemeScope::of(&root), &LGTheme::standard());
}

TEST(Theme, LerpBlendsEveryChannelIncludingAlpha) {
    // Half way from alpha 0 to 255 is 127.5, which rounds to 128. The second check has a factor
    // above 1, which is held at the end colour.
    EXPECT_EQ(lerpColor(QColor(0, 0, 0, 0), QColor(200, 100, 50, 255), 0.5), QColor(100, 50, 25, 128));
    EXPECT_EQ(lerpColor(Qt::red, Qt::blue, 2.0), QColor(Qt::blue));
}

// The curves are checked against Qt's own cubic Bézier easing, an independent implementation.
TEST(Easing, CurvesMatchQtBezierSplines) {
    struct Case {
        CubicBezierEasing curve;
        QPointF c1, c2;
    };
    const Case cases[] = {{easeOut, {0, 0}, {0.58, 1}},
                          {easeInOut, {0.42, 0}, {0.58, 1}},
                          {easeOutCubic, {0.215, 0.61}, {0.355, 1}}};
    for (const Case& c : cases) {
        QEasingCurve reference(QEasingCurve::BezierSpline);
        reference.addCubicBezierSegment(c.c1, c.c2, {1, 1});
        // Adding 0.05 repeatedly gathers rounding error, and the slightly raised limit keeps the
        // last step at t = 1 in the loop.
        for (double t = 0; t <= 1.0001; t += 0.05)
            EXPECT_NEAR(c.curve.at(t), reference.valueForProgress(t), 2e-3) << "t=" << t;
    }
    // The control points (0.42, 0) and (0.58, 1) mirror each other around the middle, so the curve
    // passes through 0.5 at half time.
    EXPECT_DOUBLE_EQ(easeInOut.at(0.5), 0.5);
    EXPECT_NEAR(easeOutCurve().valueForProgress(0.3), easeOut.at(0.3), 1e-9);
    EXPECT_NEAR(easeOutCubicCurve().valueForProgress(0.3), easeOutCubic.at(0.3), 1e-9);
    EXPECT_NEAR(easeInOutCurve().valueForProgress(0.8), easeInOut.at(0.8), 1e-9);
}
