#include "page/prototype_page_state.h"

#include <QVariantAnimation>

#include "core/errors.h"
#include "page/json_fields.h"

PrototypePageState::PrototypePageState(ApiProvider apiProvider, PageHost& host, Clock& clock, QObject* parent)
    : QObject(parent),
      _apiProvider(std::move(apiProvider)),
      _timelineSteps(initialTimelineSteps()),
      _host(host),
      _clock(clock) {
    // Nothing is contacted here: the cloud session is opened by the first upload.
    for (FlowAction action : allFlowActions) _actionStates[action] = ActionState::locked;
    _actionStates[FlowAction::uploadIpList] = ActionState::available;
}

PrototypePageState::~PrototypePageState() { dispose(); }

void PrototypePageState::initState() {
    _wizardToDashCtrl = new QVariantAnimation(this);
    _wizardToDashCtrl->setDuration(static_cast<int>(dashRevealDuration.count()));
    _wizardToDashCtrl->setStartValue(0.0);
    _wizardToDashCtrl->setEndValue(1.0);
    connect(_wizardToDashCtrl, &QVariantAnimation::valueChanged, this, [this] { emit changed(); });
    connect(_wizardToDashCtrl, &QAbstractAnimation::finished, this, [this] {
        if (!mounted()) return;
        _setState([&] { _showWizard = false; });
    });
    _resizeWizardWindow();
    // Deploy, start and distribution over many nodes report their counts, already paced by the facade.
    const Alive alive = _alive;
    _apiProvider.api().setProgressObserver([this, alive](const NodeProgressCount& count) {
        if (*alive) _appendEvent("  " + describeProgress(count));
    });
}

void PrototypePageState::dispose() {
    if (_disposed) return;
    _disposed = true;
    // Continuations hold the token and stop at their next check.
    *_alive = false;
    if (_elapsedTimer) _clock.cancelCall(*_elapsedTimer);
    _elapsedTimer.reset();
    _stopHeartbeat();
    if (_wizardToDashCtrl) _wizardToDashCtrl->stop();
    _apiProvider.api().setProgressObserver({});
    _apiProvider.dispose();
}

double PrototypePageState::_dashRevealValue() const {
    if (!_wizardToDashCtrl) return _showWizard ? 0.0 : 1.0;
    if (!_showWizard) return 1.0;
    const double t = _wizardToDashCtrl->currentValue().toDouble();
    if (t <= 0.3) return 0.0;
    const double x = std::min(1.0, (t - 0.3) / 0.7);
    const double inverse = 1.0 - x;
    return 1.0 - inverse * inverse * inverse;
}

void PrototypePageState::_appendEvent(const std::string& text) {
    _setState([&] {
        _eventLog.push_front(text);
        ++_appendedEvents;
        if (static_cast<int>(_eventLog.size()) > maxEventLogLines) _eventLog.pop_back();
    });
}

void PrototypePageState::_setAction(FlowAction action, ActionState state) {
    _setState([&] { _actionStates[action] = state; });
}

// --- Cloud session and heartbeat ---

QCoro::Task<void> PrototypePageState::_ensureSession() {
    if (_sessionId != "N/A") co_return;
    const Alive alive = _alive;
    const Json answer = co_await _api().ensureSession();
    if (!*alive) co_return;
    const std::string sessionId = json_fields::text(answer, "session_id");
    if (sessionId.empty())
        throw StateError("The cloud service opened no session (no \"session_id\" in its answer).");
    _setState([&] {
        _sessionId = sessionId;
        _sessionStatus = json_fields::text(answer, "status", "ACTIVE");
    });
    _startHeartbeat();
}

namespace {

// A heartbeat's outcome changes nothing; a failing one is dropped so the next tick tries again.
QCoro::Task<void> ignoreOutcome(QCoro::Task<void> task) {
    try {
        co_await task;
    } catch (...) {
    }
}

}  // namespace

void PrototypePageState::_sendHeartbeat() {
    if (_sessionId == "N/A") return;
    try {
        ignoreOutcome(_api().heartbeat(_sessionId));
    } catch (...) {
    }
}

void PrototypePageState::_scheduleHeartbeatTick() {
    _heartbeatTimer = _clock.callAfter(heartbeatInterval, [this] {
        _heartbeatTimer.reset();
        _sendHeartbeat();
        _scheduleHeartbeatTick();
    });
}

void PrototypePageState::_startHeartbeat() {
    _stopHeartbeat();
    _sendHeartbeat();
    _scheduleHeartbeatTick();
}

void PrototypePageState::_stopHeartbeat() {
    if (_heartbeatTimer) _clock.cancelCall(*_heartbeatTimer);
    _heartbeatTimer.reset();
}
