#pragma once

// Narrows a failed step down to single nodes by re-running the whole step on halves of the worker
// list. It only reports what it finds: its checks are not counted, emitted, submitted or aggregated.

#include <QCoroAsyncGenerator>
#include <string>
#include <vector>

#include "coordinator/step_config.h"
#include "coordinator/step_execution.h"
#include "coordinator/validation_event.h"

namespace engine {

// `bisection` events for step over urls; ends at its next event when dropped.
QCoro::AsyncGenerator<ValidationEvent> _bisect(StepExecution execution, ReverseStep step,
                                               std::vector<std::string> urls);

}  // namespace engine
