#include "cli/observing_api.h"

// The base holds a reference to the facade this object owns; both live exactly as long as it does.
ObservingApi::ObservingApi(std::unique_ptr<OstraneApi> inner, EventObserver onEvent,
                           ProgressObserver onProgress)
    : ForwardingOstraneApi(*inner),
      _owned(std::move(inner)),
      _onEvent(std::move(onEvent)),
      _onProgress(std::move(onProgress)) {
    setProgressObserver({});
}

void ObservingApi::setProgressObserver(ProgressObserver observer) {
    if (!_onProgress) {
        ForwardingOstraneApi::setProgressObserver(std::move(observer));
        return;
    }
    ForwardingOstraneApi::setProgressObserver(
        [front = _onProgress, observer = std::move(observer)](const NodeProgressCount& count) {
            front(count);
            if (observer) observer(count);
        });
}

QCoro::AsyncGenerator<ValidationEvent> ObservingApi::runValidationStream(PauseQuery isPaused,
                                                                         BeforeStepCallback onBeforeStep,
                                                                         int round, std::string sessionId) {
    // Pulled one event at a time like the inner stream, so its back-pressure and cancellation (this
    // generator's destruction destroys the inner one) stay as they are.
    auto stream = ForwardingOstraneApi::runValidationStream(std::move(isPaused), std::move(onBeforeStep),
                                                            round, std::move(sessionId));
    auto it = co_await stream.begin();
    while (it != stream.end()) {
        ValidationEvent event = *it;
        if (_onEvent) _onEvent(event);
        co_yield event;
        co_await ++it;
    }
}
