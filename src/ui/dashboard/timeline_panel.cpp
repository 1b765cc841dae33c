#include "ui/dashboard/timeline_panel.h"

#include <QElapsedTimer>
#include <QPainter>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include "page/prototype_page_state.h"
#include "ui/dashboard/dashboard_icons.h"
#include "ui/dashboard/dashboard_text.h"

namespace {

const QColor red{0xFF, 0x52, 0x52};
const QColor grey{0x99, 0x99, 0x99};
const QColor lightGrey{0xE0, 0xE0, 0xE0};
const QColor faint{0xBB, 0xBB, 0xBB};
constexpr int markerSize = 22;
constexpr int connectorHeight = 54;
constexpr int rowHeight = markerSize + connectorHeight + 4;

QElapsedTimer& spinnerClock() {
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock;
}

}  // namespace

std::vector<TimelineRowView> timelineRows(const PrototypePageState& state) {
    std::vector<TimelineRowView> rows;
    const auto& steps = state._timelineSteps;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const TimelineStep& step = steps[i];
        TimelineRowView row;
        row.status = dash::qs(step.status);
        row.title = dash::qs(step.id) + QStringLiteral("  ") + dash::qs(step.name);
        const QString message = dash::qs(step.message);
        if (step.status == "pass")
            row.message = message.isEmpty() ? QStringLiteral("Passed") : message;
        else if (step.status == "fail")
            row.message = message.isEmpty() ? QStringLiteral("Failed") : message;
        else if (step.status == "running")
            row.message = message.isEmpty() ? QStringLiteral("Running...") : message;
        else
            row.message = QStringLiteral("Waiting...");
        row.time = QStringLiteral(" ");
        if (step.startTime) {
            std::optional<Ms> elapsed = step.elapsed;
            if (!elapsed && step.status == "running") elapsed = state.clock().now() - *step.startTime;
            if (elapsed)
                row.time = dash::wallTime(*step.startTime, state.clock()) + QStringLiteral(" \u00B7 ") +
                           dash::qs(PrototypePageState::_formatElapsed(*elapsed));
        }
        row.paused = state._paused;
        row.last = i + 1 == steps.size();
        rows.push_back(row);
    }
    return rows;
}

class TimelineRow : public QWidget {
public:
    TimelineRow(QVariantAnimation* pulse, QWidget* parent) : QWidget(parent), _pulse(pulse) {
        connect(_pulse, &QVariantAnimation::valueChanged, this, [this] {
            if (_view.status == QLatin1String("running")) update(QRect(0, 0, markerSize + 10, markerSize + 10));
        });
    }
    void setView(const TimelineRowView& view) {
        if (view == _view) return;
        const bool heightChanged = view.last != _view.last;
        _view = view;
        if (heightChanged) updateGeometry();
        update();
    }
    const TimelineRowView& view() const { return _view; }
    QSize sizeHint() const override { return {300, _view.last ? markerSize + 44 : rowHeight}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QString& st = _view.status;
        const bool pass = st == QLatin1String("pass");
        const bool fail = st == QLatin1String("fail");
        const bool running = st == QLatin1String("running");
        const QPointF c(5 + markerSize / 2.0, 5 + markerSize / 2.0);

        if (!_view.last) {
            const QColor line = fail ? red : (pass || running) ? QColor(Qt::black) : lightGrey;
            p.fillRect(QRectF(c.x() - 1, 5 + markerSize, 2, connectorHeight), line);
        }

        p.save();
        p.translate(c);
        if (running) {
            const double scale = _pulse->currentValue().toDouble();
            p.scale(scale > 0 ? scale : 1.0, scale > 0 ? scale : 1.0);
        }
        const QRectF disc(-markerSize / 2.0, -markerSize / 2.0, markerSize, markerSize);
        if (pass || fail || running) {
            p.setPen(Qt::NoPen);
            p.setBrush(fail ? red : QColor(Qt::black));
            p.drawEllipse(disc);
            if (pass) {
                drawDashIcon(p, disc.adjusted(4, 4, -4, -4), DashIcon::check, Qt::white);
            } else if (fail) {
                p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
                p.drawLine(QPointF(-4, -4), QPointF(4, 4));
                p.drawLine(QPointF(4, -4), QPointF(-4, 4));
            } else if (_view.paused) {
                drawDashIcon(p, disc.adjusted(5, 5, -5, -5), DashIcon::pause, Qt::white);
            } else {
                const int angle = static_cast<int>(spinnerClock().elapsed() % 1000 * 360 / 1000);
                p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap));
                p.drawArc(QRectF(-5, -5, 10, 10), -angle * 16, 270 * 16);
            }
        } else {
            p.setPen(QPen(lightGrey, 2));
            p.setBrush(Qt::white);
            p.drawEllipse(disc.adjusted(1, 1, -1, -1));
        }
        p.restore();

        const double x = 5 + markerSize + 14;
        const double w = width() - x;
        p.setFont(sansStyle(14, 600, Qt::black).font());
        p.setPen(fail ? red : (pass || running) ? QColor(Qt::black) : grey);
        p.drawText(QRectF(x, 3, w, 20), Qt::AlignLeft | Qt::AlignVCenter, _view.title);
        const QFont messageFont = sansStyle(12, 400, grey).font();
        p.setFont(messageFont);
        p.setPen(fail ? red : grey);
        p.drawText(QRectF(x, 24, w, 18), Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetrics(messageFont).elidedText(_view.message, Qt::ElideRight, int(w)));
        p.setFont(monoStyle(10, 400, faint).font());
        p.setPen(faint);
        p.drawText(QRectF(x, 43, w, 16), Qt::AlignLeft | Qt::AlignVCenter, _view.time);
    }

private:
    QVariantAnimation* _pulse;
    TimelineRowView _view;
};

TimelinePanel::TimelinePanel(QVariantAnimation* pulse, QWidget* parent) : QWidget(parent), _pulse(pulse) {
    setObjectName(QStringLiteral("timelinePanel"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
}

std::vector<TimelineRowView> TimelinePanel::shownRows() const {
    std::vector<TimelineRowView> rows;
    for (auto* row : _rows) rows.push_back(row->view());
    return rows;
}

void TimelinePanel::refresh(const PrototypePageState& state) {
    const auto views = timelineRows(state);
    while (_rows.size() < views.size()) {
        _rows.push_back(new TimelineRow(_pulse, this));
        layout()->addWidget(_rows.back());
    }
    while (_rows.size() > views.size()) {
        delete _rows.back();
        _rows.pop_back();
    }
    for (std::size_t i = 0; i < views.size(); ++i) _rows[i]->setView(views[i]);
}

TimelineSummary::TimelineSummary(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("timelineSummary"));
    setFixedHeight(24);
}

void TimelineSummary::refresh(const PrototypePageState& state) {
    const QString started =
        QStringLiteral("Started ") +
        (state._runStartedAt ? dash::wallTime(*state._runStartedAt, state.clock()) : QStringLiteral("--:--:--"));
    const QString elapsed = QStringLiteral("Elapsed ") + dash::qs(PrototypePageState::_formatElapsed(state._runElapsed));
    const bool visible = state._runStartedAt.has_value();
    if (started == _started && elapsed == _elapsed && visible == _visible) return;
    _started = started;
    _elapsed = elapsed;
    _visible = visible;
    update();
}

void TimelineSummary::paintEvent(QPaintEvent*) {
    if (!_visible) return;  // opacity 0 keeps the line's place
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QFont font = monoStyle(12, 500, QColor(0x55, 0x55, 0x55)).font();
    const QFontMetricsF fm(font);
    p.setFont(font);
    const double cy = height() / 2.0;
    double x = 0;
    for (const auto& [icon, text] : {std::pair{DashIcon::clock, _started}, std::pair{DashIcon::timer, _elapsed}}) {
        drawDashIcon(p, QRectF(x, cy - 8, 16, 16), icon, QColor(0x55, 0x55, 0x55));
        x += 22;
        p.setPen(QColor(0x55, 0x55, 0x55));
        p.drawText(QPointF(x, cy + (fm.ascent() - fm.descent()) / 2), text);
        x += fm.horizontalAdvance(text) + 24;
    }
}
