#include "core/clock.h"

#include <QCoreApplication>
#include <QTimer>
#include <cmath>

SystemClock::SystemClock(double speed) : _speed(speed > 0 ? speed : 1.0), _start(std::chrono::steady_clock::now()) {}

SystemClock::~SystemClock() {
    for (auto& [id, timer] : _timers) delete timer;
}

Ms SystemClock::now() const {
    auto real = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - _start).count();
    return Ms(static_cast<std::int64_t>(real * _speed));
}

Clock::CallId SystemClock::callAfter(Ms delay, std::function<void()> fn) {
    const CallId id = _next++;
    auto* timer = new QTimer();
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    const double scaled = std::max<double>(0.0, static_cast<double>(delay.count()) / _speed);
    timer->setInterval(static_cast<int>(std::min<double>(std::ceil(scaled), 2147483647.0)));
    QObject::connect(timer, &QTimer::timeout, [this, id, fn = std::move(fn)]() mutable {
        auto it = _timers.find(id);
        if (it == _timers.end()) return;
        it->second->deleteLater();
        _timers.erase(it);
        auto call = std::move(fn);
        call();
    });
    _timers.emplace(id, timer);
    timer->start();
    return id;
}

void SystemClock::cancelCall(CallId id) {
    auto it = _timers.find(id);
    if (it == _timers.end()) return;
    it->second->stop();
    it->second->deleteLater();
    _timers.erase(it);
}

Clock::CallId ManualClock::callAfter(Ms delay, std::function<void()> fn) {
    const CallId id = _next++;
    _calls.emplace(_now + std::max(delay, Ms(0)), Pending{id, std::move(fn)});
    return id;
}

void ManualClock::cancelCall(CallId id) {
    for (auto it = _calls.begin(); it != _calls.end(); ++it) {
        if (it->second.id == id) {
            _calls.erase(it);
            return;
        }
    }
}

bool ManualClock::_fireNext(Ms limit) {
    if (_calls.empty() || _calls.begin()->first > limit) return false;
    auto node = _calls.extract(_calls.begin());
    _now = std::max(_now, node.key());
    node.mapped().fn();
    QCoreApplication::processEvents();
    return true;
}

void ManualClock::advance(Ms d) {
    const Ms target = _now + d;
    QCoreApplication::processEvents();
    while (_fireNext(target)) {
    }
    _now = std::max(_now, target);
}

void ManualClock::runUntilIdle(int maxSteps) {
    QCoreApplication::processEvents();
    for (int i = 0; i < maxSteps && _fireNext(Ms::max()); ++i) {
    }
}

Clock& systemClock() {
    static SystemClock clock;
    return clock;
}
