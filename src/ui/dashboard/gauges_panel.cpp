#include "ui/dashboard/gauges_panel.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "page/prototype_page_state.h"
#include "ui/dashboard/dashboard_text.h"
#include "ui/viz_widgets.h"

namespace {

struct ArcSpec {
    const char* title;
    double PrototypePageState::*value;
    double scale;
    const char* unit;
    QColor accent;
};

const std::array<ArcSpec, 4> arcSpecs{{
    {"FP16 TFLOPS", &PrototypePageState::_fp16Tflops, 2000, "TFLOPS", QColor(0x2A, 0xBF, 0xBF)},
    {"HBM Bandwidth", &PrototypePageState::_hbmBandwidthGbps, 4000, "GB/s", QColor(0x7B, 0x61, 0xFF)},
    {"Interconnect BW", &PrototypePageState::_interconnectBwGbps, 900, "GB/s", QColor(0xFF, 0xB8, 0x00)},
    {"NCCL AllReduce", &PrototypePageState::_ncclBwGbps, 600, "GB/s", QColor(0x1A, 0x1A, 0x1A)},
}};

struct ChartSpec {
    const char* label;
    const char* unit;
    double maximum;
    QColor top, bottom;
};

const ChartSpec powerSpec{"TDP (Total)", "W", 10000, QColor(0xFF, 0xB8, 0x00), QColor(0xFF, 0xE0, 0x80)};
const ChartSpec temperatureSpec{"GPU & HBM Ave. Temperature", "\u00B0C", 100, QColor(0xFF, 0x52, 0x52),
                                QColor(0xFF, 0xB0, 0xB0)};
const ChartSpec utilizationSpec{"GPU Utilization", "%", 100, QColor(0x2A, 0xBF, 0xBF), QColor(0xA0, 0xE8, 0xE8)};

VizWaveChart::Inputs chartInputs(const ChartSpec& spec, double value, const PrototypePageState& state) {
    VizWaveChart::Inputs inputs;
    inputs.value = value;
    if (state._gpuMetricsSamples > 0) inputs.valueText = QString::number(value, 'f', 1);
    inputs.unit = QString::fromUtf8(spec.unit);
    inputs.label = QString::fromUtf8(spec.label);
    inputs.accent = spec.top;
    inputs.gradientTop = spec.top;
    inputs.gradientBottom = spec.bottom;
    inputs.paused = state._paused;
    inputs.maxValue = spec.maximum;
    inputs.sampleNumber = state._gpuMetricsSamples;
    return inputs;
}

QHBoxLayout* row(QVBoxLayout* column) {
    auto* layout = new QHBoxLayout;
    layout->setSpacing(10);
    column->addLayout(layout);
    return layout;
}

}  // namespace

GaugesPanel::GaugesPanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("gaugesPanel"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    auto* arcs = row(column);
    for (std::size_t i = 0; i < arcSpecs.size(); ++i) {
        _arcs[i] = new VizRadialArc(this);
        _arcs[i]->setFixedHeight(145);
        _arcs[i]->setMinimumWidth(60);
        arcs->addWidget(_arcs[i], 1);
    }
    auto* second = row(column);
    _memory = new VizBlockStack(VizBlockStack::Inputs{0, 192}, this);
    _power = new VizWaveChart(this);
    auto* third = row(column);
    _temperature = new VizWaveChart(this);
    _utilization = new VizWaveChart(this);
    for (QWidget* w : {static_cast<QWidget*>(_memory), static_cast<QWidget*>(_power),
                       static_cast<QWidget*>(_temperature), static_cast<QWidget*>(_utilization)}) {
        w->setFixedHeight(160);
        w->setMinimumWidth(60);
    }
    second->addWidget(_memory, 1);
    second->addWidget(_power, 1);
    third->addWidget(_temperature, 1);
    third->addWidget(_utilization, 1);
}

void GaugesPanel::refresh(const PrototypePageState& state) {
    for (std::size_t i = 0; i < arcSpecs.size(); ++i) {
        const ArcSpec& spec = arcSpecs[i];
        const double value = state.*spec.value;
        VizRadialArc::Inputs inputs;
        inputs.fraction = std::isfinite(value) ? value / spec.scale : 0.0;
        inputs.valueText = dash::oneDecimal(value);
        inputs.unitText = QString::fromUtf8(spec.unit);
        inputs.label = QString::fromUtf8(spec.title);
        inputs.accent = spec.accent;
        _arcs[i]->setInputs(std::move(inputs));
    }
    _memory->setInputs({state._liveGpuMemoryGb, state._gpuMemoryGb > 0 ? state._gpuMemoryGb : 192.0});
    _power->setInputs(chartInputs(powerSpec, state._tdpWatts, state));
    _temperature->setInputs(chartInputs(temperatureSpec, state._temperatureC, state));
    _utilization->setInputs(chartInputs(utilizationSpec, state._gpuUtilizationPct, state));
}
