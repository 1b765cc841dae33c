#pragma once

#include <QWidget>
#include <array>

class PrototypePageState;
class VizBlockStack;
class VizRadialArc;
class VizWaveChart;

// The metric instruments: four throughput arcs, then memory and power, then temperature and utilisation.
class GaugesPanel : public QWidget {
public:
    explicit GaugesPanel(QWidget* parent = nullptr);
    void refresh(const PrototypePageState& state);

    const std::array<VizRadialArc*, 4>& arcs() const { return _arcs; }
    VizBlockStack* memory() const { return _memory; }
    VizWaveChart* power() const { return _power; }
    VizWaveChart* temperature() const { return _temperature; }
    VizWaveChart* utilization() const { return _utilization; }

private:
    std::array<VizRadialArc*, 4> _arcs{};
    VizBlockStack* _memory;
    VizWaveChart* _power;
    VizWaveChart* _temperature;
    VizWaveChart* _utilization;
};
