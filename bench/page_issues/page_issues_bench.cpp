// The page's own work for a round in which checks fail by the thousand: the run driver takes N failed
// test results on 8 nodes (with --repeats, every tenth check fails a second time later on, as checks
// do when a failed step is narrowed down), then a failed completion that lists them all. No widgets,
// no peers: what is timed is the page state alone. Prints the time for each N.
//
//   bench_page_issues [--repeats] [FAILED_CHECKS...]   (default: 2000 4000 8000 16000)
#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "page/page_fixture.h"

using namespace page_testing;

namespace {

std::string nodeName(int k) {
    char name[32];
    std::snprintf(name, sizeof name, "gpu-node-%02d", k);
    return name;
}

QCoro::Task<void> runRound(PrototypePageState& page, bool* done) {
    co_await page._runValidationFlow();
    *done = true;
}

double secondsFor(int failedChecks, bool repeats) {
    FakeHost host;
    ManualClock clock;
    auto fake = std::make_unique<FakeOstraneApi>();
    FakeOstraneApi* api = fake.get();
    api->clock = &clock;
    PrototypePageState page(ApiProvider(std::move(fake), "http://cloud.test"), host, clock);
    page._sessionId = "sess-bench";
    page._actionStates[FlowAction::runValidation] = ActionState::inProgress;

    Json listed = Json::array();
    auto fail = [&](int check, const std::string& error) {
        const std::string test = "stress.check." + std::to_string(check / 8);
        const std::string node = nodeName(1 + check % 8);
        api->streamScript.push_back(testResult(test, node, "FAILED", {{"error", error}}));
        listed.push_back(Json{{"test_id", test}, {"node", node}, {"error", error}});
    };
    for (int check = 0; check < failedChecks; ++check) fail(check, "checksum mismatch");
    if (repeats) {
        for (int check = 0; check < failedChecks; check += 10) fail(check, "checksum mismatch again");
    }
    api->streamScript.push_back(completion("fail", {{"issues", listed}}));

    QElapsedTimer timer;
    timer.start();
    bool done = false;
    auto round = runRound(page, &done);
    while (!done) clock.advance(Ms(1000));
    const double seconds = timer.nsecsElapsed() / 1e9;
    if (page._issues.size() != static_cast<std::size_t>(failedChecks)) {
        std::fprintf(stderr, "unexpected: %zu issue cards for %d failed checks\n", page._issues.size(),
                     failedChecks);
        std::exit(1);
    }
    page.dispose();
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::vector<int> sizes;
    bool repeats = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--repeats")
            repeats = true;
        else
            sizes.push_back(std::atoi(argv[i]));
    }
    if (sizes.empty()) sizes = {2000, 4000, 8000, 16000};
    for (int n : sizes) {
        std::printf("%6d failed checks%s: %.3f s of page work\n", n, repeats ? " (+10% repeated)" : "",
                    secondsFor(n, repeats));
    }
    return 0;
}
