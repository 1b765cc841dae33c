#pragma once

#include <QColor>

#include "ui/dashboard/section_panel.h"
#include "ui/viz_painters.h"

class GlassChip;
class PrototypePageState;

// The progress gauge with "{P}%" and "COMPLETE" or "PROGRESS" in its middle.
class ProgressGauge : public QWidget {
public:
    explicit ProgressGauge(QWidget* parent = nullptr);
    void setProgress(double progress, QColor color);
    QString percentText() const;
    QString wordText() const;
    const GaugePainter& painter() const { return _painter; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    GaugePainter _painter;
    int _percent = 0;
    bool _complete = false;
};

// "Overall Progress": the gauge, the round chip and the issue count chip.
class ProgressCard : public SectionPanel {
public:
    explicit ProgressCard(QWidget* parent = nullptr);
    void refresh(const PrototypePageState& state);
    ProgressGauge* gauge() const { return _gauge; }
    GlassChip* roundChip() const { return _round; }
    GlassChip* issuesChip() const { return _issues; }

private:
    ProgressGauge* _gauge;
    GlassChip* _round;
    GlassChip* _issues;
};
