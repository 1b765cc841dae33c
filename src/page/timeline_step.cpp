#include "page/timeline_step.h"

std::vector<TimelineStep> initialTimelineSteps() {
    std::vector<TimelineStep> steps;
    for (const auto& [id, name] :
         {std::pair{"Step1", "Pre-flight Health Check"}, std::pair{"Step2", "AI Workloads & Components"},
          std::pair{"Step3", "Stress Testing"}}) {
        TimelineStep step;
        step.id = id;
        step.name = name;
        steps.push_back(step);
    }
    return steps;
}

int timelineSeverity(const std::string& status) {
    if (status == "fail") return 2;
    if (status == "warn") return 1;
    return 0;
}
