#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

using Ms = std::chrono::milliseconds;

// The one source of time. Every delay, poll interval and deadline of the application goes through
// a Clock so that tests can run minutes of schedule in milliseconds. Used on the event-loop thread only.
class Clock {
public:
    using CallId = std::uint64_t;
    virtual ~Clock() = default;
    // Monotonic time since an arbitrary start.
    virtual Ms now() const = 0;
    // Runs fn once, no earlier than delay from now, on the event loop.
    virtual CallId callAfter(Ms delay, std::function<void()> fn) = 0;
    // A call that already ran or was cancelled is ignored.
    virtual void cancelCall(CallId id) = 0;
};

// Real time on Qt timers. A speed above 1 compresses every delay (integration tests run the
// application's real schedules at, say, 1000x).
class SystemClock : public Clock {
public:
    explicit SystemClock(double speed = 1.0);
    ~SystemClock() override;
    Ms now() const override;
    CallId callAfter(Ms delay, std::function<void()> fn) override;
    void cancelCall(CallId id) override;

private:
    double _speed;
    std::chrono::steady_clock::time_point _start;
    CallId _next = 1;
    std::map<CallId, class QTimer*> _timers;
};

// Time that moves only when a test says so.
class ManualClock : public Clock {
public:
    Ms now() const override { return _now; }
    CallId callAfter(Ms delay, std::function<void()> fn) override;
    void cancelCall(CallId id) override;
    // Moves time forward by d, running every call that falls due, in deadline order, with the event
    // loop's posted work processed after each so that resumed coroutines can schedule further calls.
    void advance(Ms d);
    // Runs the due calls one after another until none are pending (at most maxSteps), jumping time.
    void runUntilIdle(int maxSteps = 100000);
    std::size_t pendingCalls() const { return _calls.size(); }

private:
    struct Pending {
        CallId id;
        std::function<void()> fn;
    };
    Ms _now{0};
    CallId _next = 1;
    std::multimap<Ms, Pending> _calls;
    bool _fireNext(Ms limit);
};

// The application's real clock, shared by everything that is not handed another one.
Clock& systemClock();
