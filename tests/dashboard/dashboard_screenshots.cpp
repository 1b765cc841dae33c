// Renders the dashboard offscreen in three states for the README: dashboard_screenshots OUTPUT_DIR
// (idle after the agents started, a round under way, a failed round with issues and an open suggestion).
// The page runs on a driven clock with the scripted facade of the page tests.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <cmath>

#include "coordinator/step_config.h"
#include "page/page_fixture.h"
#include "ui/dashboard/dashboard_view.h"
#include "ui/theme.h"

using namespace page_testing;

namespace {

// Real time for the animations (arc sweep, chart glide, flip) to settle.
void settle(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

std::string node(int k) { return "gpu-node-0" + std::to_string(k); }

Json metrics(int i) {
    return Json{{"temperature_c", 58 + 9 * std::sin(i / 3.0) + i * 0.4},
                {"gpu_utilization_pct", 72 + 20 * std::sin(i / 2.2)},
                {"tdp_watts", 4200 + 900 * std::sin(i / 4.0) + i * 40},
                {"memory_gb", 60 + i * 3.5}};
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    applyTheme(app);
    const QDir out(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs/screenshots"));
    QDir().mkpath(out.path());

    ManualClock clock;
    FakeHost host;
    auto fake = std::make_unique<FakeOstraneApi>();
    FakeOstraneApi* api = fake.get();
    api->clock = &clock;
    PrototypePageState page(ApiProvider(std::move(fake), "http://127.0.0.1:8700"), host, clock);
    page.initState();
    page._showWizard = false;
    page._sessionId = "7f3c9a2e-51d4-4b8e-9c1a-2d6e8f0b4a17";
    for (int k = 1; k <= 6; ++k) page._clusterIps.push_back("10.20.0." + std::to_string(10 + k));
    page._ipCount = 6;
    page._ipListFileName = "cluster_nodes.txt";
    for (auto action : {FlowAction::uploadIpList, FlowAction::deployAgents, FlowAction::startAgents})
        page._actionStates[action] = ActionState::completed;
    page._actionStates[FlowAction::runValidation] = ActionState::available;

    DashboardView view(page);
    view.resize(1400, 1175);
    view.show();
    view.refresh();
    settle(1500);
    view.grab().save(out.filePath("dashboard-idle.png"));

    // A round: health passes, the inference step runs and a check fails on node 3.
    std::vector<StreamItem> script = {
        beforeStep(reverseSteps[0]),
        event("step_start", "R1", "Pre-flight health checks on 6 nodes"),
    };
    for (int i = 0; i < 24; ++i) {
        script.push_back(wait(Ms(3000)));
        script.push_back(event("gpu_metrics", std::nullopt, "", metrics(i)));
        if (i == 6)
            script.push_back(event("step_result", "R1", "42/42 health checks passed",
                                   {{"progress", 0.28}, {"memory_gb", 192}}, "pass"));
        if (i == 7) {
            script.push_back(beforeStep(reverseSteps[1]));
            script.push_back(event("step_start", "R2", "Running inference.llama2_70b.multi_node"));
        }
        if (i == 12)
            script.push_back(event("step_result", "R2", "Inference throughput measured",
                                   {{"progress", 0.46}, {"fp16_tflops", 1480.4}, {"hbm_bw_gbps", 2875.2},
                                    {"interconnect_bw_gbps", 612.8}, {"nccl_bw_gbps", 388.1}},
                                   "pass"));
        if (i == 15)
            script.push_back(testResult("stress.gemm", node(3), "FAILED",
                                        {{"error", "GEMM result mismatch on GPU 5 (max abs err 3.1e-2)"}}));
    }
    script.push_back(wait(Ms(600000)));
    script.push_back(testResult("training.llama31_8b", node(5), "FAILED",
                                {{"error", "NCCL AllReduce timed out after 120 s"}}));
    script.push_back(event("step_result", "R3", "Training failed on 1 node", {{"progress", 0.61}}, "fail"));
    script.push_back(completion("fail", {{"progress", 0.61},
                                         {"completed_checks", 26},
                                         {"total_checks", 42},
                                         {"issues", Json::array({Json{{"test_id", "stress.gemm"},
                                                                      {"node", node(3)},
                                                                      {"error", "GEMM result mismatch on GPU 5 "
                                                                                "(max abs err 3.1e-2)"}},
                                                                 Json{{"test_id", "training.llama31_8b"},
                                                                      {"node", node(5)},
                                                                      {"error", "NCCL AllReduce timed out "
                                                                                "after 120 s"}}})}}));
    api->streamScript = script;
    api->nfsAnswer = [] { return Json{{"success", true}, {"server_ip", "10.20.0.11"}, {"export_path", "/mnt/shared"}}; };
    // The cloud has its analysis only once the round is over, so the running shot shows the poll.
    bool analysed = false;
    api->suggestionsAnswer = [&analysed](int) {
        if (!analysed) return std::vector<Json>{};
        return std::vector<Json>{
            Json{{"test_id", "stress.gemm"},
                 {"node_id", "gpu-node-03"},
                 {"suggestion", "GPU 5 on this node returns wrong GEMM results under load. Check its ECC error "
                                "counters (nvidia-smi -q -d ECC); if uncorrectable errors grow, drain the "
                                "node and replace the GPU."}},
            Json{{"test_id", "training.llama31_8b"},
                 {"node_id", "gpu-node-05"},
                 {"suggestion", "Check the InfiniBand link state of this node."}}};
    };

    page._actionStates[FlowAction::runValidation] = ActionState::inProgress;
    auto round = page._runValidationFlow();
    for (int i = 0; i < 60; ++i) {
        clock.advance(Ms(1000));
        view.refresh();
        QCoreApplication::processEvents();
    }
    settle(3200);
    view.grab().save(out.filePath("dashboard-running.png"));

    analysed = true;
    clock.advance(Ms(600000));
    view.refresh();
    for (int i = 0; i < 8; ++i) {
        clock.advance(Ms(2000));
        view.refresh();
    }
    page._toggleIssueExpanded("ISS-stress.gemm-" + node(3));
    view.refresh();
    settle(1200);
    view.grab().save(out.filePath("dashboard-failed.png"));
    if (argc > 2) {  // the narrow (stacked) layout, for a look by eye
        view.resize(700, 1000);
        settle(300);
        view.grab().save(QString::fromLocal8Bit(argv[2]));
    }
    page.dispose();
    return 0;
}
