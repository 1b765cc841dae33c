#pragma once

#include <QColor>
#include <QPainter>
#include <QWidget>
#include <deque>
#include <optional>

#include "ui/viz_painters.h"

class QVariantAnimation;

// A plain canvas for one painter (the dashboard's progress gauge). A new painter is drawn only when
// its repaint rule says so.
template <typename Painter>
class PainterCanvas : public QWidget {
public:
    explicit PainterCanvas(Painter painter = {}, QWidget* parent = nullptr)
        : QWidget(parent), _painter(std::move(painter)) {}
    void setPainter(Painter painter) {
        const bool repaint = painter.shouldRepaint(_painter);
        _painter = std::move(painter);
        if (repaint) update();
    }
    const Painter& painter() const { return _painter; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        _painter.paint(p, QSizeF(size()));
    }

private:
    Painter _painter;
};

using GaugeCanvas = PainterCanvas<GaugePainter>;

// Base of the animated instrument wrappers: draws the rounded box they sit in and their painter.
class VizBoxWidget : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // The rounded box (radius 10, #F7F7F8, thin border) that clips what is drawn after it.
    static void _vizBox(QPainter& p, const QRectF& rect);
};

// A throughput arc that sweeps in over 1.2 s the first time it is shown.
class VizRadialArc : public VizBoxWidget {
public:
    struct Inputs {
        double fraction = 0;
        std::optional<QString> valueText;
        QString unitText;
        QString label;
        QColor accent;  // accepted for the dashboard's sake; the arc draws with its own scale
    };
    explicit VizRadialArc(Inputs inputs, QWidget* parent = nullptr);
    explicit VizRadialArc(QWidget* parent = nullptr);
    void setInputs(Inputs inputs);
    const Inputs& inputs() const { return _inputs; }
    // What the next paint draws.
    RadialArcPainter painter() const;

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void _refresh();
    Inputs _inputs;
    QVariantAnimation* _grow;
    bool _shownOnce = false;
    RadialArcPainter _drawn;
};

// GPU memory in use as a dot matrix; changes of more than 0.01 GB glide over 800 ms.
class VizBlockStack : public VizBoxWidget {
public:
    struct Inputs {
        double used = 0;
        double total = 0;
    };
    explicit VizBlockStack(Inputs inputs, QWidget* parent = nullptr);
    explicit VizBlockStack(QWidget* parent = nullptr);
    void setInputs(Inputs inputs);
    double shownUsed() const { return _shown; }
    DotMatrixPainter painter() const { return {_shown, _inputs.total}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void _tick(double t);
    Inputs _inputs;
    double _from, _to, _shown;
    QVariantAnimation* _glide;
    DotMatrixPainter _drawn;
};

// A live chart of the last 60 samples; the newest point glides to each new reading over 3 s.
class VizWaveChart : public VizBoxWidget {
public:
    static constexpr std::size_t maxSamples = 60;
    struct Inputs {
        double value = 0;
        std::optional<QString> valueText;
        QString unit;
        QString label;
        QColor accent;                       // accepted for the dashboard's sake, not drawn
        QColor gradientTop, gradientBottom;  // likewise
        bool paused = false;
        double maxValue = 1;
        long long sampleNumber = 0;
    };
    explicit VizWaveChart(Inputs inputs, QWidget* parent = nullptr);
    explicit VizWaveChart(QWidget* parent = nullptr);
    void setInputs(Inputs inputs);
    const std::deque<double>& history() const { return _history; }
    // The value the newest point is drawn at now.
    double interpolatedValue() const;
    TimeSeriesChartPainter painter() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void _refresh();
    Inputs _inputs;
    std::deque<double> _history;
    double _from, _target;
    std::optional<std::optional<QString>> _sampleText;  // the text of the latest sample, once there is one
    QVariantAnimation* _enter;
    QVariantAnimation* _transition;
    TimeSeriesChartPainter _drawn;
};
