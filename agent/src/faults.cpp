#include "faults.h"

#include <stdexcept>

namespace agent {

namespace {

const std::vector<std::pair<const char*, Fault::Kind>> kKinds = {
    {"fail", Fault::Kind::fail}, {"hang", Fault::Kind::hang},   {"stall", Fault::Kind::stall},
    {"slow", Fault::Kind::slow}, {"crash", Fault::Kind::crash}, {"skew", Fault::Kind::skew},
};

bool matches(const std::string& target, const std::string& key) {
    if (!target.empty() && target.back() == '*') return key.rfind(target.substr(0, target.size() - 1), 0) == 0;
    return target == key;
}

}  // namespace

const char* kindName(Fault::Kind kind) {
    for (const auto& [name, k] : kKinds) {
        if (k == kind) return name;
    }
    return "?";
}

void FaultPlan::load(const Json& list) {
    std::vector<Fault> faults;
    if (list.is_null()) return;
    if (!list.is_array()) throw std::invalid_argument("\"faults\" must be a list");
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& entry = list[i];
        const std::string where = "faults[" + std::to_string(i) + "]";
        if (!entry.is_object()) throw std::invalid_argument(where + " must be an object");
        Fault fault;
        if (!entry.contains("target") || !entry["target"].is_string() || entry["target"].get<std::string>().empty()) {
            throw std::invalid_argument(where + " needs a \"target\" (test id or skill id)");
        }
        fault.target = entry["target"];
        const std::string kind = entry.value("kind", "");
        bool known = false;
        for (const auto& [name, k] : kKinds) {
            if (kind == name) {
                fault.kind = k;
                known = true;
            }
        }
        if (!known) {
            throw std::invalid_argument(where + ": unknown kind \"" + kind +
                                        "\" (fail, hang, stall, slow, crash or skew)");
        }
        auto number = [&](const char* key) -> std::optional<double> {
            if (!entry.contains(key)) return std::nullopt;
            if (!entry[key].is_number()) throw std::invalid_argument(where + ": \"" + key + "\" must be a number");
            return entry[key].get<double>();
        };
        fault.seconds = number("seconds").value_or(0);
        if (fault.seconds < 0) throw std::invalid_argument(where + ": \"seconds\" must not be negative");
        fault.factor = number("factor");
        fault.value = number("value");
        fault.times = static_cast<int>(number("times").value_or(-1));
        fault.message = entry.value("message", "");
        fault.metric = entry.value("metric", "");
        if (fault.kind == Fault::Kind::skew && (fault.metric.empty() || (!fault.factor && !fault.value))) {
            throw std::invalid_argument(where + ": a skew needs \"metric\" and \"factor\" or \"value\"");
        }
        if (fault.kind == Fault::Kind::slow && fault.seconds <= 0) {
            throw std::invalid_argument(where + ": a slow answer needs \"seconds\"");
        }
        faults.push_back(std::move(fault));
    }
    std::lock_guard lock(_mutex);
    _faults = std::move(faults);
    _used.assign(_faults.size(), 0);
}

std::vector<Fault> FaultPlan::take(const std::string& key) {
    std::lock_guard lock(_mutex);
    std::vector<Fault> hits;
    for (std::size_t i = 0; i < _faults.size(); ++i) {
        if (!matches(_faults[i].target, key)) continue;
        if (_faults[i].times >= 0 && _used[i] >= _faults[i].times) continue;
        ++_used[i];
        hits.push_back(_faults[i]);
    }
    return hits;
}

void skewMetrics(Json& metrics, const std::vector<Fault>& faults) {
    if (!metrics.is_object()) return;
    for (const auto& fault : faults) {
        if (fault.kind != Fault::Kind::skew || !metrics.contains(fault.metric)) continue;
        auto& value = metrics[fault.metric];
        if (!value.is_number()) continue;
        value = fault.value ? *fault.value : value.get<double>() * *fault.factor;
    }
}

}  // namespace agent
