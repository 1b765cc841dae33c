// The dashboard under a 512-node round: 20,000 validation events fed to the page while the dashboard is
// shown (offscreen), first as fast as they come, then paced at 2,000 events per second.
// Prints events handled per second, paint (frame) times and how far the paced feed fell behind.
//
//   bench_dashboard [EVENTS] [RATE]
#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "page/page_fixture.h"
#include "ui/dashboard/dashboard_view.h"
#include "ui/theme.h"

using namespace page_testing;

namespace {

constexpr int nodes = 512;

double cpuMs(clockid_t which) {
    timespec t{};
    clock_gettime(which, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Times every frame: the handling of a window's update request is where the widgets are painted.
// Both wall time and the CPU time of the thread are kept: on a shared machine the wall time also
// counts the waits for a core.
class TimingApplication : public QApplication {
public:
    using QApplication::QApplication;
    std::vector<double> paintsMs, paintsCpuMs;
    bool notify(QObject* receiver, QEvent* event) override {
        if (event->type() != QEvent::UpdateRequest) return QApplication::notify(receiver, event);
        QElapsedTimer timer;
        timer.start();
        const double cpu = cpuMs(CLOCK_THREAD_CPUTIME_ID);
        const bool handled = QApplication::notify(receiver, event);
        paintsCpuMs.push_back(cpuMs(CLOCK_THREAD_CPUTIME_ID) - cpu);
        paintsMs.push_back(timer.nsecsElapsed() / 1e6);
        return handled;
    }
};

std::string nodeName(int k) {
    char name[32];
    std::snprintf(name, sizeof name, "gpu-node-%02d", k);
    return name;
}

// The i-th event of a round on 512 nodes: every node answers each test of a step in turn, a GPU
// metrics sample arrives every 64 events, one result in 400 fails.
ValidationEvent roundEvent(int i, int total) {
    ValidationEvent e;
    const char* steps[] = {"R1", "R2", "R3", "R4", "R5"};
    const int perStep = total / 5;
    const std::string step = steps[std::min(4, i / std::max(1, perStep))];
    const double progress = double(i) / total;
    if (i == total - 1) {
        e.type = "validation_complete";
        e.status = "fail";
        e.message = "Validation failed";
        e.data = Json{{"progress", 0.97}, {"completed_checks", 40}, {"total_checks", 42}};
        return e;
    }
    if (i % perStep == 0) {
        e.type = "step_start";
        e.step = step;
        e.message = "Starting " + step;
        return e;
    }
    if (i % perStep == perStep - 1) {
        e.type = "step_result";
        e.step = step;
        e.status = "pass";
        e.message = step + " done";
        e.data = Json{{"progress", progress}, {"fp16_tflops", 1000 + i % 900}, {"hbm_bw_gbps", 2500.0}};
        return e;
    }
    if (i % 64 == 0) {
        e.type = "gpu_metrics";
        e.data = Json{{"temperature_c", 55 + i % 30},
                      {"gpu_utilization_pct", 60 + i % 40},
                      {"tdp_watts", 4000 + i % 3000},
                      {"memory_gb", 80 + i % 100}};
        return e;
    }
    const int node = 1 + i % nodes;
    const std::string test = step + ".test." + std::to_string(i / nodes);
    const bool failed = i % 400 == 7;
    e.type = "test_result";
    e.step = step;
    e.testId = test;
    e.message = test + (failed ? " FAILED on " : " PASSED on ") + nodeName(node);
    e.data = Json{{"test_id", test}, {"node", nodeName(node)}, {"status", failed ? "FAILED" : "PASSED"},
                  {"progress", progress}, {"metrics", Json{{"tflops", 900.5}}}};
    if (failed) e.data["error"] = "checksum mismatch on GPU " + std::to_string(i % 8);
    return e;
}

// Hands out the round's events, each one after a turn of the event loop (so the dashboard can draw in
// between); with a rate, no earlier than its due time.
class BenchApi : public FakeOstraneApi {
public:
    int total = 20000;
    double rate = 0;  // events per second; 0 = as fast as they are taken
    std::vector<double> latenessMs;

    QCoro::AsyncGenerator<ValidationEvent> runValidationStream(PauseQuery, BeforeStepCallback, int,
                                                               std::string) override {
        QElapsedTimer since;
        since.start();
        for (int i = 0; i < total; ++i) {
            const double dueMs = rate > 0 ? i * 1000.0 / rate : 0;
            const double now = since.nsecsElapsed() / 1e6;
            co_await sleep(*clock, Ms(std::max<long long>(0, static_cast<long long>(dueMs - now))));
            if (rate > 0) latenessMs.push_back(since.nsecsElapsed() / 1e6 - dueMs);
            ++eventsHandedOut;
            co_yield roundEvent(i, total);
        }
    }
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * double(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

struct Outcome {
    double seconds = 0;
    double cpuSeconds = 0;
    std::vector<double> paintsCpu;
    int events = 0;
    int refreshes = 0;
    std::vector<double> paints;
    std::vector<double> lateness;
};

Outcome runRound(TimingApplication& app, int total, double rate) {
    SystemClock clock;
    FakeHost host;
    auto fake = std::make_unique<BenchApi>();
    BenchApi* api = fake.get();
    api->clock = &clock;
    api->total = total;
    api->rate = rate;
    PrototypePageState page(ApiProvider(std::move(fake), "http://127.0.0.1:8700"), host, clock);
    page.initState();
    page._showWizard = false;
    page._sessionId = "bench";
    for (int k = 1; k <= nodes; ++k) page._clusterIps.push_back("10.1." + std::to_string(k / 256) + "." +
                                                                 std::to_string(k % 256));
    page._ipCount = nodes;
    page._ipListFileName = "nodes-512.txt";
    for (auto action : {FlowAction::uploadIpList, FlowAction::deployAgents, FlowAction::startAgents})
        page._actionStates[action] = ActionState::completed;
    page._actionStates[FlowAction::runValidation] = ActionState::inProgress;

    DashboardView view(page);
    view.resize(1400, 1175);
    view.show();
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 300) app.processEvents();
    app.paintsMs.clear();
    app.paintsCpuMs.clear();
    const double cpuBefore = cpuMs(CLOCK_PROCESS_CPUTIME_ID);
    const int refreshesBefore = view.refreshCount();

    QElapsedTimer timer;
    timer.start();
    bool done = false;
    auto round = [&]() -> QCoro::Task<void> {
        co_await page._runValidationFlow();
        done = true;
    };
    auto task = round();
    while (!done) app.processEvents(QEventLoop::AllEvents, 5);
    Outcome out;
    out.seconds = timer.nsecsElapsed() / 1e9;
    out.cpuSeconds = (cpuMs(CLOCK_PROCESS_CPUTIME_ID) - cpuBefore) / 1e3;
    out.paintsCpu = app.paintsCpuMs;
    out.events = api->eventsHandedOut;
    out.refreshes = view.refreshCount() - refreshesBefore;
    out.paints = app.paintsMs;
    out.lateness = api->latenessMs;
    page.dispose();
    return out;
}

void print(const char* title, const Outcome& o) {
    std::printf("%s\n", title);
    std::printf("  events handled:    %d in %.2f s = %.0f events/s\n", o.events, o.seconds, o.events / o.seconds);
    std::printf("  per CPU second:    %.0f events/s (%.2f s of CPU)\n", o.events / o.cpuSeconds, o.cpuSeconds);
    std::printf("  dashboard redraws: %d; frames painted: %zu\n", o.refreshes, o.paints.size());
    std::printf("  paint time ms:     p50 %.2f  p99 %.2f  max %.2f\n", percentile(o.paints, 0.5),
                percentile(o.paints, 0.99), percentile(o.paints, 1.0));
    std::printf("  paint CPU ms:      p50 %.2f  p99 %.2f  max %.2f\n", percentile(o.paintsCpu, 0.5),
                percentile(o.paintsCpu, 0.99), percentile(o.paintsCpu, 1.0));
    if (!o.lateness.empty())
        std::printf("  feed lateness ms:  p50 %.2f  p99 %.2f  max %.2f  last %.2f\n", percentile(o.lateness, 0.5),
                    percentile(o.lateness, 0.99), percentile(o.lateness, 1.0), o.lateness.back());
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    TimingApplication app(argc, argv);
    applyTheme(app);
    const int total = argc > 1 ? std::atoi(argv[1]) : 20000;
    const double rate = argc > 2 ? std::atof(argv[2]) : 2000;

    std::printf("dashboard bench: %d events, %d nodes, 1400x1175 offscreen\n", total, nodes);
    print("as fast as they come:", runRound(app, total, 0));
    const Outcome paced = runRound(app, total, rate);
    char title[64];
    std::snprintf(title, sizeof title, "paced at %.0f events/s:", rate);
    print(title, paced);
    // No backlog: the feed never falls more than one frame (16 ms) behind its schedule at the end.
    const bool keptUp = !paced.lateness.empty() && paced.lateness.back() < 16;
    std::printf("targets: paint p99 < 16 ms: %s (wall), %s (CPU); no backlog at %.0f events/s: %s\n",
                percentile(paced.paints, 0.99) < 16 ? "met" : "MISSED",
                percentile(paced.paintsCpu, 0.99) < 16 ? "met" : "MISSED", rate, keptUp ? "met" : "MISSED");
    return 0;
}
