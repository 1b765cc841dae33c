#pragma once

// Faults on demand for simulated nodes: a profile lists what should go wrong and where, so that the
// application's handling of bad nodes can be shown without bad hardware.

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace agent {

using Json = nlohmann::ordered_json;

struct Fault {
    enum class Kind { fail, hang, stall, slow, crash, skew };
    std::string target;  // a test id or skill id; a trailing "*" matches any suffix
    Kind kind = Kind::fail;
    double seconds = 0;  // slow: the added delay; hang: the time limit to hang past (0: the test's own)
    std::string message; // fail: the error message
    std::string metric;  // skew: the metric or GPU reading to change
    std::optional<double> factor;
    std::optional<double> value;
    int times = -1;      // how many requests it hits; -1 for all
};

class FaultPlan {
public:
    // Reads the profile's "faults" list; throws std::invalid_argument naming the bad entry.
    void load(const Json& list);

    // The faults that hit this request, counting each use.
    std::vector<Fault> take(const std::string& key);
    bool empty() const { return _faults.empty(); }

private:
    std::vector<Fault> _faults;
    std::vector<int> _used;
    std::mutex _mutex;
};

// Applies the skew faults to a metrics object (numbers only).
void skewMetrics(Json& metrics, const std::vector<Fault>& faults);
const char* kindName(Fault::Kind kind);

}  // namespace agent
