// Placeholder until the validation run driver lands (it replaces this file as a whole). A run
// started before then fails at once and says why, so no one mistakes it for a validation.

#include "page/prototype_page_state.h"

QCoro::Task<void> PrototypePageState::_runValidationFlow() {
    _setState([&] {
        _actionStates[FlowAction::runValidation] = ActionState::failed;
        _actionStates[FlowAction::contactSupport] = ActionState::available;
        _runPhaseLabel.reset();
    });
    _appendEvent("Validation run error: this build has no validation run driver.");
    co_return;
}
