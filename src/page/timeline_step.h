#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"

// One entry of the dashboard's waterfall timeline.
struct TimelineStep {
    std::string id;
    std::string name;
    std::string status = "pending";  // "pending", "running", or the step's final "pass", "fail", "warn"
    std::string message;
    std::optional<Ms> startTime;  // on the page's clock
    std::optional<Ms> elapsed;
};

// "Step1" Pre-flight Health Check, "Step2" AI Workloads & Components, "Step3" Stress Testing; all pending.
std::vector<TimelineStep> initialTimelineSteps();
