// Renders every component and instrument into PNG files so their look can be checked by eye.
#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <cmath>

#include "ui/glass_box.h"
#include "ui/glass_button.h"
#include "ui/hover_lift.h"
#include "ui/theme.h"
#include "ui/viz_painters.h"
#include "ui/viz_widgets.h"
#include "ui/wizard_button.h"

namespace {

// Accepts any type whose paint takes a QPainter and a QSizeF. The image has twice the pixels in
// each direction and a device pixel ratio of 2, so the painter still works in the logical size: a
// 180 x 160 gauge becomes a 360 x 320 file.
template <typename Painter>
void savePainter(const Painter& painter, QSize size, const QString& path) {
    QImage image(size * 2, QImage::Format_ARGB32_Premultiplied);
    // Has to be set before the QPainter is opened, since the painter takes its scale from the
    // image at that point.
    image.setDevicePixelRatio(2);
    image.fill(QColor(0xF7, 0xF7, 0xF8));
    QPainter p(&image);
    painter.paint(p, QSizeF(size));
    // Ends painting explicitly, so the image is complete and no longer in use by a painter when it
    // is saved.
    p.end();
    image.save(path);
}

void saveWidget(QWidget& w, const QString& path) { w.grab().toImage().save(path); }

}  // namespace

int main(int argc, char** argv) {
    // Qt picks its platform plugin while QApplication is constructed, so this must come first. A
    // platform already chosen in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    applyTheme(app);
    const QDir out(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp"));
    // QImage::save does not create folders, so the output folder has to exist before the first
    // picture.
    QDir().mkpath(out.path());

    // Three cases of the gauge: empty, partly filled and above its maximum.
    savePainter(GaugePainter{0.0, Qt::black}, {180, 160}, out.filePath("gauge_0.png"));
    savePainter(GaugePainter{0.62, Qt::black}, {180, 160}, out.filePath("gauge_62.png"));
    savePainter(GaugePainter{1.3, QColor(0xE5, 0x39, 0x35)}, {180, 160}, out.filePath("gauge_130.png"));
    savePainter(RadialArcPainter{1.0, "2000.0", "TFLOPS", "FP16 TFLOPS"}, {200, 145},
                out.filePath("arc_100.png"));
    savePainter(RadialArcPainter{0.55, "2200.0", "GB/s", "HBM Bandwidth"}, {200, 145},
                out.filePath("arc_55.png"));
    // A value this close to zero leaves the bare track, and the missing text shows how the painter
    // presents an absent reading.
    savePainter(RadialArcPainter{0.0005, std::nullopt, "GB/s", "NCCL AllReduce"}, {200, 145},
                out.filePath("arc_0.png"));
    savePainter(DotMatrixPainter{96, 192}, {300, 160}, out.filePath("dots_96.png"));
    savePainter(DotMatrixPainter{170, 192}, {300, 160}, out.filePath("dots_170.png"));
    savePainter(DotMatrixPainter{0, 192}, {300, 160}, out.filePath("dots_0.png"));

    TimeSeriesChartPainter chart;
    // The samples stay between 2400 and 8000 (5200 ± 2800), inside the maximum of 10000 set below.
    for (int i = 0; i < 40; ++i)
        chart.history.push_back(5200 + 2500 * std::sin(i / 5.0) + 300 * std::cos(i * 1.7));
    // The live value takes the place of the last sample when the curve is drawn, so it is set from
    // the finished history to keep the two equal.
    chart.liveValue = chart.history.back();
    chart.valueText = QString::number(chart.liveValue, 'f', 1);
    chart.unit = "W";
    chart.label = "TDP (Total)";
    chart.maxValue = 10000;
    savePainter(chart, {420, 160}, out.filePath("chart_tdp.png"));
    // The same painter is reused for a history of one sample, so each field that differs from the
    // first chart is set again. The value text is a plain string and does not follow liveValue.
    chart.history = {62};
    chart.liveValue = 62;
    chart.label = "GPU Utilization";
    chart.unit = "%";
    chart.maxValue = 100;
    chart.valueText = "62.0";
    savePainter(chart, {420, 160}, out.filePath("chart_one.png"));

    // Components on the page background.
    QWidget page;
    page.setAutoFillBackground(true);
    // Adding a widget to this layout makes page its parent, so the widgets created with new are
    // deleted together with page. As page is declared after app, it is destroyed while the
    // application still exists.
    auto* column = new QVBoxLayout(&page);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    auto* panelText = new QLabel("GlassPanel with a label inside");
    auto* panel = new GlassPanel(panelText);
    panel->setPadding({16, 16, 16, 16});
    column->addWidget(panel);
    auto* chips = new QHBoxLayout;
    chips->addWidget(new GlassChip("ROUND 2"));
    chips->addWidget(new GlassChip("3 ISSUES", QColor(0xFF, 0x52, 0x52)));
    chips->addWidget(new GlassChip("NO ISSUES", QColor(0x2A, 0xBF, 0xBF)));
    // Takes up the remaining width, so the chips keep to the left at their own size.
    chips->addStretch();
    column->addLayout(chips);
    auto* faux = new FauxGlass(new QLabel("FauxGlass with a left border"));
    faux->setPadding({12, 10, 12, 10});
    faux->setLeftBorder(BorderSide{QColor(0xFF, 0x52, 0x52), 3});
    column->addWidget(faux);
    auto* buttons = new QHBoxLayout;
    // Even an empty action enables a button; the one labelled "Disabled" is given none.
    auto* enabled = new GlassButton("Re-deploy Agents", [] {});
    enabled->setIcon(app.style()->standardIcon(QStyle::SP_BrowserReload));
    auto* hovered = new GlassButton("Hovered", [] {});
    auto* disabled = new GlassButton("Disabled");
    buttons->addWidget(enabled);
    buttons->addWidget(hovered);
    buttons->addWidget(disabled);
    buttons->addStretch();
    column->addLayout(buttons);
    auto* expand = new GlassButton("Expanded", [] {});
    expand->setExpand(true);
    column->addWidget(expand);
    column->addWidget(new WizardButton("Continue", [] {}));
    auto* busy = new WizardButton("Continue", [] {});
    busy->setBusy(true);
    column->addWidget(busy);
    column->addWidget(new WizardButton("Continue"));
    column->addWidget(new HoverLift(new GlassChip("lifted")));
    page.resize(520, 520);
    page.show();
    // Sent to one button only, and before the loop below, so that the hover animation it starts is
    // carried to its end there.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(hovered, &enter);
    // exec() is never called, so animations do not advance by themselves and are placed by hand. A
    // negative loop count means an endless animation, whose full duration would wrap to the start
    // of the next turn; a third of a turn shows it in motion. The others go to their final look.
    for (auto* anim : page.findChildren<QVariantAnimation*>())
        anim->setCurrentTime(anim->loopCount() < 0 ? anim->duration() / 3 : anim->duration());
    saveWidget(page, out.filePath("components.png"));

    // The wrappers inside their boxes.
    QWidget instruments;
    auto* grid = new QHBoxLayout(&instruments);
    auto* arc = new VizRadialArc({0.7, "1400.0", "TFLOPS", "FP16 TFLOPS", Qt::black});
    arc->setFixedSize(170, 145);
    auto* stack = new VizBlockStack({120, 192});
    stack->setFixedSize(300, 160);
    // Starts without a reading and with 0 as its last number, which the loop below then counts up
    // from 1 to 30.
    auto* wave =
        new VizWaveChart({0, std::nullopt, "°C", "GPU & HBM Ave. Temperature", {}, {}, {}, false, 100, 0});
    wave->setFixedSize(300, 160);
    grid->addWidget(arc);
    grid->addWidget(stack);
    grid->addWidget(wave);
    instruments.show();
    for (int i = 1; i <= 30; ++i) {
        // Swings between 30 and 80, below the maximum of 100. For i = 6 it is about 79.94, passed
        // on with the text "79.9".
        const double v = 55 + 25 * std::sin(i / 4.0);
        wave->setInputs(
            {v, QString::number(v, 'f', 1), "°C", "GPU & HBM Ave. Temperature", {}, {}, {}, false, 100, i});
    }
    // The casts give the list a single element type, which a braced list in a range-based for
    // needs. The animations are finished after the last setInputs, so the picture shows the final
    // values.
    for (QWidget* w : {static_cast<QWidget*>(arc), static_cast<QWidget*>(stack), static_cast<QWidget*>(wave)})
        for (auto* anim : w->findChildren<QVariantAnimation*>()) anim->setCurrentTime(anim->duration());
    saveWidget(instruments, out.filePath("instruments.png"));
    return 0;
}
