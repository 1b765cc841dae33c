#pragma once

#include <optional>
#include <string>
#include <utility>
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
    // A failing or warning result of an earlier step of the group ("fail"/"warn" and its message): the
    // group's last result settles the entry, but must not hide it.
    std::optional<std::pair<std::string, std::string>> earlierProblem;
};

// "Step1" Pre-flight Health Check, "Step2" AI Workloads & Components, "Step3" Stress Testing; all pending.
std::vector<TimelineStep> initialTimelineSteps();

// How bad a step's final status is for its timeline entry: "fail" 2, "warn" 1, anything else 0.
int timelineSeverity(const std::string& status);
