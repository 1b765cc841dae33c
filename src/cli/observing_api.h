#pragma once

// Passes every operation through to the application's facade and shows the command-line front end
// each validation event as the page receives it, and the counts of deploy, start and distribution
// phases, so that --json can print them as they are and not only the log lines the page makes of them.

#include <functional>
#include <memory>

#include "api/forwarding_ostrane_api.h"

class ObservingApi : public ForwardingOstraneApi {
public:
    using EventObserver = std::function<void(const ValidationEvent&)>;

    ObservingApi(std::unique_ptr<OstraneApi> inner, EventObserver onEvent, ProgressObserver onProgress = {});

    QCoro::AsyncGenerator<ValidationEvent> runValidationStream(PauseQuery isPaused,
                                                               BeforeStepCallback onBeforeStep, int round,
                                                               std::string sessionId) override;
    // The front end sees the counts first, then whoever else asked for them (the page).
    void setProgressObserver(ProgressObserver observer) override;

private:
    std::unique_ptr<OstraneApi> _owned;
    EventObserver _onEvent;
    ProgressObserver _onProgress;
};
