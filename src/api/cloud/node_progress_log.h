#pragma once

// Counts of one many-node phase of the facade, told to the debug log ("[deployAgents] deployed 37/256,
// 2 failed") and to the facade's progress observer: the first count, at most two a second after it,
// and always the last, so hundreds of nodes never flood either.

#include <string>
#include <utility>

#include "api/ostrane_api.h"
#include "core/clock.h"
#include "core/fan_out.h"

class NodeProgressLog {
public:
    NodeProgressLog(Clock& clock, std::string logTag, NodeProgressCount start,
                    void (*log)(const std::string&), OstraneApi::ProgressObserver observer)
        : _pace(clock, Ms(500)),
          _logTag(std::move(logTag)),
          _count(std::move(start)),
          _log(log),
          _observer(std::move(observer)) {}

    void count(bool succeeded) {
        (succeeded ? _count.done : _count.failed) += 1;
        if (!_pace.due(_count.done + _count.failed == _count.total)) return;
        _log(_logTag + describeProgress(_count));
        if (_observer) _observer(_count);
    }

private:
    ProgressPace _pace;
    std::string _logTag;
    NodeProgressCount _count;
    void (*_log)(const std::string&);
    OstraneApi::ProgressObserver _observer;
};
