#include "coordinator/bisection.h"

#include <array>

#include "coordinator/metrics.h"

namespace engine {

namespace {

ValidationEvent bisectionEvent(const std::string& step, std::string message, Json data = Json::object()) {
    return ValidationEvent{"bisection", step, std::nullopt, std::nullopt, std::move(message), std::move(data)};
}

}  // namespace

QCoro::AsyncGenerator<ValidationEvent> _bisect(StepExecution execution, ReverseStep step,
                                               std::vector<std::string> urls) {
    if (urls.size() <= 1) {
        const std::string node = urls.empty() ? std::string("unknown") : execution._nodeIdForUrl(urls.front(), 0);
        Json data = Json::object();
        data["isolated_node"] = node;
        ValidationEvent isolated = bisectionEvent(step.step, "Isolated failing IP: " + node, std::move(data));
        co_yield isolated;
        co_return;
    }
    const std::size_t firstSize = urls.size() / 2;
    std::vector<std::string> first(urls.begin(), urls.begin() + static_cast<std::ptrdiff_t>(firstSize));
    std::vector<std::string> second(urls.begin() + static_cast<std::ptrdiff_t>(firstSize), urls.end());
    co_yield bisectionEvent(step.step, "Bisecting " + std::to_string(urls.size()) + " IPs into groups of " +
                                           std::to_string(first.size()) + " and " + std::to_string(second.size()));

    // The halves run one after the other, each with ranks relative to itself.
    std::array<bool, 2> halfPassed{true, true};
    std::array<const std::vector<std::string>*, 2> halves{&first, &second};
    for (int half = 0; half < 2; ++half) {
        auto records = execution.run(step, *halves[half]);
        for (auto it = co_await records.begin(); it != records.end(); co_await ++it) {
            if (!recordPassed(*it)) halfPassed[half] = false;
        }
    }

    if (halfPassed[0] && halfPassed[1]) {
        co_yield bisectionEvent(step.step,
                                "Both halves pass individually \u2014 possible network issue between groups");
        co_return;
    }
    if (!halfPassed[0] && !halfPassed[1]) {
        co_yield bisectionEvent(step.step, "Both halves failed \u2014 issues in multiple IPs");
    } else if (!halfPassed[0]) {
        co_yield bisectionEvent(step.step, "First half failed, drilling down...");
    } else {
        co_yield bisectionEvent(step.step, "Second half failed, drilling down...");
    }
    for (int half = 0; half < 2; ++half) {
        if (halfPassed[half]) continue;
        auto inner = _bisect(execution, step, *halves[half]);
        for (auto it = co_await inner.begin(); it != inner.end(); co_await ++it) {
            ValidationEvent event = std::move(*it);
            co_yield event;
        }
    }
}

}  // namespace engine
