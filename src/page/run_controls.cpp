// The run's live state: its reset, the elapsed-time timer, the operator's pause, resume and stop,
// and the small conversions the dashboard shows.

#include <cmath>
#include <regex>

#include "page/prototype_page_state.h"

namespace {

// Step failures of "stop" are not the operator's concern: the run is over either way.
QCoro::Task<void> ignoringErrors(QCoro::Task<void> task) {
    try {
        co_await task;
    } catch (...) {
    }
}

}  // namespace

void PrototypePageState::_startRunProgressAnimation() {
    _setState([&] {
        _sessionStatus = "ACTIVE";
        _overallProgress = 0.0;
        _fp16Tflops = _hbmBandwidthGbps = _gpuMemoryGb = _liveGpuMemoryGb = 0.0;
        _interconnectBwGbps = _ncclBwGbps = _tdpWatts = 0.0;
        _gpuMetricsSamples = 0;
        // Temperature and utilisation keep the last samples until new ones arrive.
    });
    _setState([&] {
        _testResults.clear();
        _inventory = Json::object();
        _roundVerdict = "INCOMPLETE";
        _runStartedAt = _clock.now();
        _runElapsed = Ms(0);
        _pausedTotal = Ms(0);
        _pauseStartedAt.reset();
    });
    if (_elapsedTimer) _clock.cancelCall(*_elapsedTimer);
    _scheduleElapsedTick();
    _setState([&] {
        _issues.clear();
        _expandedIssueIds.clear();
        _fetchingSuggestions = false;
        _timelineSteps = initialTimelineSteps();
    });
}

void PrototypePageState::_scheduleElapsedTick() {
    _elapsedTimer = _clock.callAfter(elapsedTickInterval, [this] {
        _elapsedTimer.reset();
        if (!mounted()) return;
        if (_runStartedAt && !_paused)
            _setState([&] { _runElapsed = _clock.now() - *_runStartedAt - _pausedTotal; });
        _scheduleElapsedTick();
    });
}

void PrototypePageState::_stopRunProgressAnimation() {
    if (_elapsedTimer) _clock.cancelCall(*_elapsedTimer);
    _elapsedTimer.reset();
}

void PrototypePageState::_togglePause() {
    _setState([&] {
        const Ms now = _clock.now();
        if (!_paused) {
            _paused = true;
            _pauseStartedAt = now;
            return;
        }
        _paused = false;
        if (_pauseStartedAt) _pausedTotal += now - *_pauseStartedAt;
        _pauseStartedAt.reset();
    });
}

void PrototypePageState::_stopValidation() {
    _setState([&] {
        ++_runGeneration;
        _paused = false;
        _pauseStartedAt.reset();
        _pausedTotal = Ms(0);
        _actionStates[FlowAction::runValidation] = ActionState::available;
        _runPhaseLabel.reset();
        _timelineSteps = initialTimelineSteps();
        _stopRunProgressAnimation();
        _runStartedAt.reset();
        _runElapsed = Ms(0);
    });
    try {
        ignoringErrors(_apiProvider.stopContainers());
    } catch (...) {
    }
    _stopHeartbeat();
    try {
        ignoringErrors(_api().cancelSession(_sessionId));
    } catch (...) {
    }
}

std::string PrototypePageState::_formatElapsed(Ms elapsed) {
    const long long seconds = std::max<long long>(0, elapsed.count() / 1000);
    const long long h = seconds / 3600;
    const long long m = seconds / 60 - 60 * h;
    const long long s = seconds - 60 * (seconds / 60);
    if (h >= 1) return std::to_string(h) + "h " + std::to_string(m) + "m " + std::to_string(s) + "s";
    if (m >= 1) return std::to_string(m) + "m " + std::to_string(s) + "s";
    return std::to_string(s) + "s";
}

std::string PrototypePageState::_resolveNodeIp(const std::string& name) const {
    static const std::regex pattern("gpu-node-(\\d+)");
    std::smatch match;
    if (!std::regex_search(name, match, pattern)) return name;
    const std::string digits = match[1].str();
    // More digits than any host list has: no entry, and no overflow either.
    if (digits.size() > 9) return name;
    const long n = std::stol(digits);
    if (n >= 1 && n <= static_cast<long>(_clusterIps.size()))
        return _clusterIps[static_cast<std::size_t>(n - 1)];
    return name;
}

PrototypePageState::ProgressDisplay PrototypePageState::_progressDisplay(double progress) {
    const double p = std::isfinite(progress) ? std::clamp(progress, 0.0, 1.0) : 0.0;
    const int percent = static_cast<int>(std::lround(p * 100.0));
    return ProgressDisplay{percent, percent == 100};
}
