/*
 * Drives buttons, chips, panels and the hover wrapper with synthetic events and checks both the
 * state they report and the pixels they draw. Hover and busy tests trigger a change, which runs
 * through a named child animation, then set that animation's clock by hand, so results do not
 * depend on real time. Fill colours must be read after the clock is moved, as until then they may
 * still belong to the earlier look. Drawing tests paint a widget onto a white image with
 * renderAlone and compare chosen pixels with colours worked out by over.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QTest>
#include <QVariantAnimation>

#include "ui/glass_box.h"
#include "ui/glass_button.h"
#include "ui/hover_lift.h"
#include "ui/theme.h"
#include "ui/wizard_button.h"
#include "ui_test_support.h"

namespace {

const QColor teal{0x2A, 0xBF, 0xBF};

// sendEvent delivers synchronously, so the widget's handler has finished when this returns. The
// real pointer does not move.
void sendEnter(QWidget* w) {
    QEnterEvent event(QPointF(2, 2), QPointF(2, 2), w->mapToGlobal(QPointF(2, 2)));
    QApplication::sendEvent(w, &event);
}

void sendLeave(QWidget* w) {
    QEvent event(QEvent::Leave);
    QApplication::sendEvent(w, &event);
}

// Jumps a widget's look animation to its end instead of waiting for it.
void finishAnimation(QWidget* w, const char* name) {
    // The lookup goes by object name, so renaming an animation in a widget breaks these tests. A
    // failed ASSERT_NE returns from this helper alone; the calling test carries on with its
    // remaining checks.
    auto* anim = w->findChild<QVariantAnimation*>(QString::fromLatin1(name));
    ASSERT_NE(anim, nullptr) << name;
    // Setting the time updates the animated value at once, without an event loop. Reaching the
    // full duration also stops the animation, so no later timer tick changes the look.
    anim->setCurrentTime(anim->duration());
}

}  // namespace

TEST(GlassButton, WithoutActionIgnoresHoverAndTaps) {
    GlassButton button("Re-deploy Agents");
    int taps = 0;
    QObject::connect(&button, &GlassButton::tapped, [&] { ++taps; });
    button.show();
    // Taken at rest, as the reference for the pixel comparison after the enter event.
    const QImage before = button.grab().toImage();

    sendEnter(&button);
    finishAnimation(&button, "lookAnimation");
    // The enter event was delivered, yet a button without an action must not count as hovered. Its
    // fill and border stay at the fainter 6 % and 10 %, where a button with an action rests at 10
    // % and 20 %.
    EXPECT_FALSE(button.isHovered());
    EXPECT_EQ(button.fillColor(), LGTheme::withOpacity(teal, 0.06));
    EXPECT_EQ(button.borderColor(), LGTheme::withOpacity(teal, 0.10));
    EXPECT_EQ(button.labelColor(), LGTheme::standard().buttonTextDisabled());
    EXPECT_EQ(button.grab().toImage(), before);

    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(taps, 0);
    EXPECT_EQ(button.cursor().shape(), Qt::ArrowCursor);
}

TEST(GlassButton, HoverAnimatesToTheTintAndTapRunsTheAction) {
    int runs = 0;
    GlassButton button("Upload", [&] { ++runs; });
    button.show();
    EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(button.fillColor(), LGTheme::withOpacity(teal, 0.10));
    EXPECT_EQ(button.borderColor(), LGTheme::withOpacity(teal, 0.20));
    EXPECT_EQ(button.labelColor(), LGTheme::standard().buttonText());

    sendEnter(&button);
    EXPECT_TRUE(button.isHovered());
    EXPECT_EQ(button.labelColor(), QColor(Qt::white));  // text switches at once, fill eases
    auto* anim = button.findChild<QVariantAnimation*>("lookAnimation");
    ASSERT_NE(anim, nullptr);
    EXPECT_EQ(anim->duration(), 150);
    // Half of the 150 ms. The exact colour here depends on the easing curve, so the checks below
    // only require an alpha strictly between the resting tint and the opaque hover colour.
    anim->setCurrentTime(75);
    const QColor midway = button.fillColor();
    EXPECT_GT(midway.alpha(), LGTheme::withOpacity(teal, 0.10).alpha());
    EXPECT_LT(midway.alpha(), 255);
    anim->setCurrentTime(150);
    EXPECT_EQ(button.fillColor(), teal);
    EXPECT_EQ(button.borderColor(), teal);

    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(runs, 1);

    sendLeave(&button);
    finishAnimation(&button, "lookAnimation");
    EXPECT_FALSE(button.isHovered());
    EXPECT_EQ(button.fillColor(), LGTheme::withOpacity(teal, 0.10));
}

TEST(GlassButton, LosingItsActionDisablesIt) {
    int runs = 0;
    GlassButton button("Go", [&] { ++runs; });
    button.show();
    sendEnter(&button);
    // The action is taken away while the pointer is still inside and no leave event follows. The
    // button has to drop its hover state by itself and settle on the 6 % fill of a button without
    // an action, not on the 10 % resting fill.
    button.setOnTap({});
    finishAnimation(&button, "lookAnimation");
    EXPECT_FALSE(button.isHovered());
    EXPECT_EQ(button.fillColor(), LGTheme::withOpacity(teal, 0.06));
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(runs, 0);
}

TEST(GlassButton, ExpandFillsTheWidthOtherwiseFitsContent) {
    GlassButton button("Go", [] {});
    EXPECT_EQ(button.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    button.setExpand(true);
    EXPECT_EQ(button.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    // Measured after setExpand, so that the two size hints differ by the icon alone.
    const QSize plain = button.sizeHint();
    button.setIcon(QIcon(QPixmap(18, 18)));
    EXPECT_EQ(button.sizeHint().width(), plain.width() + 26);  // 18 px icon and 8 px gap
}

TEST(WizardButton, BusyButtonShowsGreyAndIgnoresTaps) {
    int runs = 0;
    WizardButton button("Continue", [&] { ++runs; });
    // The fixed size places the spinner for the pixel loop below: (300 - 18) / 2 = 141 and (44 -
    // 18) / 2 = 13 give its top left corner.
    button.resize(300, 44);
    button.show();
    button.setBusy(true);
    finishAnimation(&button, "fillAnimation");
    EXPECT_FALSE(button.isActionEnabled());
    EXPECT_EQ(button.fillColor(), QColor(0xE0, 0xE0, 0xE0));
    EXPECT_EQ(button.cursor().shape(), Qt::ArrowCursor);
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(runs, 0);
    // The spinner: white pixels inside the centre 18 x 18 square, none elsewhere.
    const QImage image = button.grab().toImage();
    // Each comparison adds 0 or 1. The grey fill has lightness 224, below the limit of 240, so the
    // background is not counted.
    int whiteInSpinner = 0;
    for (int y = 13; y < 31; ++y)
        for (int x = 141; x < 159; ++x) whiteInSpinner += image.pixelColor(x, y).lightness() > 240;
    EXPECT_GT(whiteInSpinner, 3);

    // Leaving the busy state brings back the black fill and the action given at construction,
    // which must have survived being busy.
    button.setBusy(false);
    finishAnimation(&button, "fillAnimation");
    EXPECT_EQ(button.fillColor(), QColor(Qt::black));
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(runs, 1);
}

TEST(WizardButton, TurningBusyBetweenPressAndReleaseCancelsTheTap) {
    int runs = 0;
    WizardButton button("Continue", [&] { ++runs; });
    button.resize(300, 44);
    button.show();
    // The button is still enabled at the press, so this checks that the release looks at the
    // current state instead of relying on the press. Without a position, QTest aims at the middle
    // of the widget.
    QTest::mousePress(&button, Qt::LeftButton);
    button.setBusy(true);
    QTest::mouseRelease(&button, Qt::LeftButton);
    EXPECT_EQ(runs, 0);
}

TEST(WizardButton, FillFollowsHoverAndEnabledState) {
    WizardButton button("Continue", [] {});
    button.show();
    EXPECT_EQ(button.sizeHint().height(), 44);
    EXPECT_EQ(button.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    sendEnter(&button);
    finishAnimation(&button, "fillAnimation");
    EXPECT_EQ(button.fillColor(), QColor(0x33, 0x33, 0x33));
    EXPECT_EQ(button.contentColor(), QColor(Qt::white));

    // No action is given, so the enter event must leave the grey fill as it is instead of moving
    // it to the 0x33 hover colour.
    WizardButton disabled("Continue");
    disabled.show();
    sendEnter(&disabled);
    finishAnimation(&disabled, "fillAnimation");
    EXPECT_EQ(disabled.fillColor(), QColor(0xE0, 0xE0, 0xE0));
    EXPECT_EQ(disabled.contentColor(), QColor(0x99, 0x99, 0x99));
}

TEST(HoverLift, LiftsTheChildByOnePixelWhileHovered) {
    HoverLift lift(new QLabel("card"));
    // One pixel taller than the child: 41 = 40 + 1. The spare row is on top at rest (y = 1) and
    // moves below the child when it is lifted (y = 0), so the lift needs no change of size.
    lift.resize(200, 41);
    lift.show();
    EXPECT_EQ(lift.child()->geometry(), QRect(0, 1, 200, 40));
    sendEnter(&lift);
    EXPECT_TRUE(lift.isHovered());
    auto* anim = lift.findChild<QVariantAnimation*>("liftAnimation");
    ASSERT_NE(anim, nullptr);
    EXPECT_EQ(anim->duration(), 300);
    anim->setCurrentTime(300);
    EXPECT_DOUBLE_EQ(lift.lift(), 1.0);
    EXPECT_EQ(lift.child()->y(), 0);
    sendLeave(&lift);
    // Time 300 has to mean "lowered" after the leave, just as it meant "lifted" after the enter.
    // The way back must therefore play forwards to a new end value; an animation running in
    // reverse would show the lifted position at this time.
    anim->setCurrentTime(300);
    EXPECT_FALSE(lift.isHovered());
    EXPECT_EQ(lift.child()->y(), 1);
}

TEST(GlassChip, DefaultAndTintedColours) {
    GlassChip plain("ROUND 1");
    EXPECT_EQ(plain.borderColor(), LGTheme::withOpacity(QColor(0x1A, 0x1A, 0x2E), 0.15));
    EXPECT_EQ(plain.textColor(), QColor(0x1A, 0x1A, 0x1A));
    GlassChip tinted("2 ISSUES", QColor(0xFF, 0x52, 0x52));
    EXPECT_EQ(tinted.borderColor(), LGTheme::withOpacity(QColor(0xFF, 0x52, 0x52), 0.3));
    EXPECT_EQ(tinted.textColor(), LGTheme::withOpacity(QColor(0xFF, 0x52, 0x52), 0.9));
    // Drawn: the border at the middle of the top edge, nothing filled inside.
    tinted.resize(tinted.sizeHint());
    QImage image(tinted.size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    renderAlone(tinted, image);
    EXPECT_TRUE(nearColor(image.pixelColor(image.width() / 2, 0), over(tinted.borderColor(), Qt::white), 4));
    EXPECT_EQ(image.pixelColor(3 + 20, image.height() / 2 - 7), QColor(Qt::white));
}

TEST(GlassPanel, FillsWithTintAndDrawsAThinBorder) {
    GlassPanel panel;
    panel.setTint(QColor(0x2A, 0xBF, 0xBF));
    panel.setOpacity(0.5);
    panel.resize(120, 80);
    QImage image(panel.size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    renderAlone(panel, image);
    EXPECT_TRUE(nearColor(image.pixelColor(60, 40), over(LGTheme::withOpacity(teal, 0.5), Qt::white)));
    // The border lies over the tint, and the tint over white, hence the nested calls. For the red
    // channel, white under half-transparent teal gives about 148, and 15 % black on top of that
    // gives about 126.
    const QColor edge =
        over(LGTheme::withOpacity(Qt::black, 0.15), over(LGTheme::withOpacity(teal, 0.5), Qt::white));
    EXPECT_TRUE(nearColor(image.pixelColor(60, 0), edge, 4));
    EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::white));  // rounded corner
}

TEST(GlassPanel, PaddingAndBorderPlaceTheChild) {
    auto* label = new QLabel("inside");
    GlassPanel panel(label);
    panel.setPadding({16, 8, 16, 8});
    panel.resize(200, 100);
    panel.show();
    // The one pixel border adds to the padding on each side: x = 16 + 1, y = 8 + 1, width = 200 -
    // 2 * 17 = 166 and height = 100 - 2 * 9 = 82.
    EXPECT_EQ(label->geometry(), QRect(17, 9, 166, 82));
}

TEST(FauxGlass, LeftBorderIsClippedToTheRoundedShape) {
    FauxGlass box;
    box.setLeftBorder(BorderSide{QColor(0xFF, 0x52, 0x52), 3});
    box.resize(120, 60);
    QImage image(box.size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    renderAlone(box, image);
    // Column 1 lies within the 3 px stripe, and row 30 is half way down, far from the rounded
    // corners.
    EXPECT_EQ(image.pixelColor(1, 30), QColor(0xFF, 0x52, 0x52));
    EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::white));  // clipped at the corner
    EXPECT_TRUE(nearColor(image.pixelColor(60, 30),
                          over(LGTheme::withOpacity(QColor(0xF5, 0xF5, 0xF5), 0.9), Qt::white)));
}

TEST(GlassPanel, ClipsItsChildToTheRoundedShape) {
    auto* fill = new QWidget;
    // A plain QWidget used as a child paints no background of its own unless this is set; without
    // it the red would never appear.
    fill->setAutoFillBackground(true);
    QPalette palette = fill->palette();
    palette.setColor(QPalette::Window, Qt::red);
    fill->setPalette(palette);
    GlassPanel panel(fill);
    panel.resize(100, 60);
    panel.show();
    QImage image(panel.size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    renderAlone(panel, image);
    // Shows that the child is drawn at all, without which the two corner checks below would prove
    // nothing.
    EXPECT_EQ(image.pixelColor(50, 30), QColor(Qt::red));
    EXPECT_NE(image.pixelColor(1, 1), QColor(Qt::red));  // inside the child's rectangle, outside the corner
    // The opposite corner of the same rectangle: 100 - 1 - 1 = 98 and 60 - 1 - 1 = 58.
    EXPECT_NE(image.pixelColor(98, 58), QColor(Qt::red));
}
