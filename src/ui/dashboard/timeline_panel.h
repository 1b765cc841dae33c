#pragma once

#include <QString>
#include <QWidget>
#include <vector>

class PrototypePageState;
class QVariantAnimation;

// What one row of the waterfall timeline shows.
struct TimelineRowView {
    QString status;  // "pass", "fail", "running", anything else is waiting
    QString title;   // "{id}  {name}"
    QString message;
    QString time;    // "hh:mm:ss · 1m 5s", or a single blank
    bool paused = false;
    bool last = false;
    bool operator==(const TimelineRowView&) const = default;
};

std::vector<TimelineRowView> timelineRows(const PrototypePageState& state);

// The waterfall timeline: a marker per entry joined by connectors, the running marker pulsing.
class TimelinePanel : public QWidget {
public:
    // The pulse controller belongs to the dashboard; running markers redraw on its ticks.
    explicit TimelinePanel(QVariantAnimation* pulse, QWidget* parent = nullptr);
    void refresh(const PrototypePageState& state);
    std::vector<TimelineRowView> shownRows() const;

private:
    QVariantAnimation* _pulse;
    std::vector<class TimelineRow*> _rows;
};

// "Started hh:mm:ss" and "Elapsed 1m 5s", invisible until a run has started.
class TimelineSummary : public QWidget {
public:
    explicit TimelineSummary(QWidget* parent = nullptr);
    void refresh(const PrototypePageState& state);
    QString startedText() const { return _started; }
    QString elapsedText() const { return _elapsed; }
    bool shown() const { return _visible; }
    QSize sizeHint() const override { return {300, 24}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString _started, _elapsed;
    bool _visible = false;
};
