#include "ui/viz_widgets.h"

#include <gtest/gtest.h>

#include <QVariantAnimation>

#include "ui/easing.h"
#include "ui_test_support.h"

namespace {

QVariantAnimation* animation(QWidget& w, const char* name) {
    auto* anim = w.findChild<QVariantAnimation*>(QString::fromLatin1(name));
    EXPECT_NE(anim, nullptr) << name;
    return anim;
}

VizWaveChart::Inputs sample(double value, long long number, bool paused = false, bool withText = true) {
    VizWaveChart::Inputs in;
    in.value = value;
    if (withText) in.valueText = QString::number(value, 'f', 1);
    in.unit = "W";
    in.label = "TDP (Total)";
    in.maxValue = 10000;
    in.sampleNumber = number;
    in.paused = paused;
    return in;
}

}  // namespace

TEST(VizWaveChart, KeepsTheLatest60Samples) {
    VizWaveChart chart(sample(0, 0));
    for (int i = 1; i <= 61; ++i) chart.setInputs(sample(i, i));
    ASSERT_EQ(chart.history().size(), 60u);
    EXPECT_EQ(chart.history().front(), 2);  // the 61st pushed out the first
    EXPECT_EQ(chart.history().back(), 61);
    // The same sample number again adds nothing.
    chart.setInputs(sample(99, 61));
    EXPECT_EQ(chart.history().back(), 61);
}

TEST(VizWaveChart, PausedChartIgnoresSamples) {
    VizWaveChart chart(sample(0, 0));
    chart.setInputs(sample(10, 1));
    chart.setInputs(sample(20, 2, true));
    chart.setInputs(sample(30, 3, true));
    EXPECT_EQ(chart.history(), std::deque<double>{10});
    EXPECT_EQ(chart.painter().valueText, "10.0");
    // Resuming with the sample already seen while paused adds nothing; the next one does.
    chart.setInputs(sample(30, 3));
    EXPECT_EQ(chart.history().size(), 1u);
    chart.setInputs(sample(40, 4));
    EXPECT_EQ(chart.history(), (std::deque<double>{10, 40}));
}

TEST(VizWaveChart, NewestPointGlidesOverThreeSeconds) {
    VizWaveChart chart(sample(0, 0));
    chart.setInputs(sample(100, 1));
    auto* transition = animation(chart, "transition");
    ASSERT_EQ(transition->duration(), 3000);
    transition->setCurrentTime(0);
    EXPECT_DOUBLE_EQ(chart.interpolatedValue(), 0);
    transition->setCurrentTime(1500);
    EXPECT_NEAR(chart.interpolatedValue(), 50, 1e-6);
    transition->setCurrentTime(750);
    EXPECT_NEAR(chart.interpolatedValue(), 100 * easeInOut.at(0.25), 1e-6);
    EXPECT_DOUBLE_EQ(chart.painter().liveValue, chart.interpolatedValue());
    // A new sample mid-glide starts from where the point is now.
    const double now = chart.interpolatedValue();
    chart.setInputs(sample(200, 2));
    EXPECT_EQ(transition->currentTime(), 0);
    EXPECT_NEAR(chart.interpolatedValue(), now, 1e-9);
    transition->setCurrentTime(3000);
    EXPECT_DOUBLE_EQ(chart.interpolatedValue(), 200);
    EXPECT_EQ(chart.painter().history, (std::vector<double>{100, 200}));
}

TEST(VizWaveChart, ValueTextIsTheSamplesOnceThereIsOne) {
    VizWaveChart chart(sample(0, 0, false, false));
    EXPECT_EQ(chart.painter().valueText, std::nullopt);
    chart.setInputs(sample(5, 0));  // no new sample: the component's own input shows
    EXPECT_EQ(chart.painter().valueText, "5.0");
    chart.setInputs(sample(7, 1));
    auto later = sample(8, 1);  // same sample number, newer text
    chart.setInputs(later);
    EXPECT_EQ(chart.painter().valueText, "7.0");
}

TEST(VizWaveChart, EntersOverTheFirstSecondAndAHalf) {
    VizWaveChart chart(sample(0, 0));
    auto* enter = animation(chart, "enter");
    EXPECT_EQ(enter->duration(), 1200);
    EXPECT_EQ(enter->state(), QAbstractAnimation::Running);  // started at creation
    enter->setCurrentTime(600);
    EXPECT_NEAR(chart.painter().enter, easeOut.at(0.5), 1e-9);
    enter->setCurrentTime(1200);
    EXPECT_DOUBLE_EQ(chart.painter().enter, 1.0);
}

TEST(VizWaveChart, PausingHoldsAGlideUnderWay) {
    VizWaveChart chart(sample(0, 0));
    chart.setInputs(sample(100, 1));
    auto* transition = animation(chart, "transition");
    transition->setCurrentTime(1000);
    chart.setInputs(sample(100, 1, true));
    EXPECT_EQ(transition->state(), QAbstractAnimation::Paused);
    chart.setInputs(sample(100, 1, false));
    EXPECT_EQ(transition->state(), QAbstractAnimation::Running);
}

TEST(VizBlockStack, SmallChangesAreIgnoredLargerOnesGlide) {
    VizBlockStack stack({40, 192});
    auto* glide = animation(stack, "glide");
    EXPECT_EQ(glide->duration(), 800);
    EXPECT_EQ(glide->state(), QAbstractAnimation::Running);  // started at creation: used > 0
    glide->setCurrentTime(800);
    EXPECT_DOUBLE_EQ(stack.shownUsed(), 40);

    stack.setInputs({40.005, 192});
    EXPECT_DOUBLE_EQ(stack.shownUsed(), 40);

    stack.setInputs({140, 192});
    EXPECT_EQ(glide->currentTime(), 0);
    EXPECT_DOUBLE_EQ(stack.shownUsed(), 40);
    glide->setCurrentTime(400);
    EXPECT_NEAR(stack.shownUsed(), 40 + 100 * easeOutCubic.at(0.5), 1e-9);
    // Retargeting mid-way starts from what is shown.
    const double shown = stack.shownUsed();
    stack.setInputs({0, 192});
    EXPECT_NEAR(stack.shownUsed(), shown, 1e-9);
    glide->setCurrentTime(800);
    EXPECT_DOUBLE_EQ(stack.shownUsed(), 0);
    EXPECT_EQ(stack.painter().total, 192);
}

TEST(VizBlockStack, NothingUsedAtCreationStartsNoGlide) {
    VizBlockStack stack({0, 192});
    EXPECT_EQ(animation(stack, "glide")->state(), QAbstractAnimation::Stopped);
}

TEST(VizRadialArc, SweepsInWhenFirstShownThenFollowsInputsAtOnce) {
    VizRadialArc arc({0.8, "1600.0", "TFLOPS", "FP16 TFLOPS", Qt::black});
    auto* grow = animation(arc, "grow");
    EXPECT_EQ(grow->duration(), 1200);
    EXPECT_EQ(grow->state(), QAbstractAnimation::Stopped);
    EXPECT_DOUBLE_EQ(arc.painter().value, 0);
    arc.resize(170, 145);
    arc.show();
    EXPECT_EQ(grow->state(), QAbstractAnimation::Running);
    grow->setCurrentTime(600);
    EXPECT_NEAR(arc.painter().value, 0.8 * easeOut.at(0.5), 1e-9);
    grow->setCurrentTime(1200);
    EXPECT_DOUBLE_EQ(arc.painter().value, 0.8);

    arc.setInputs({0.3, "600.0", "TFLOPS", "FP16 TFLOPS", Qt::black});
    EXPECT_EQ(grow->state(), QAbstractAnimation::Stopped);
    EXPECT_DOUBLE_EQ(arc.painter().value, 0.3);
    arc.hide();
    arc.show();  // only the first appearance animates
    EXPECT_EQ(grow->state(), QAbstractAnimation::Stopped);
}

TEST(VizBox, WrappersSitInTheRoundedBox) {
    VizBlockStack stack({96, 192});
    stack.resize(300, 160);
    QImage image(stack.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    renderAlone(stack, image);
    EXPECT_EQ(image.pixelColor(150, 55), QColor(0xF7, 0xF7, 0xF8));
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);  // corner radius 10
    EXPECT_TRUE(nearColor(image.pixelColor(150, 0), over(QColor(0, 0, 0, 20), QColor(0xF7, 0xF7, 0xF8)), 3));
}
