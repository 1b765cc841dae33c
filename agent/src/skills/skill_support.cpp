#include "skills/skill_support.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "json_rpc.h"

namespace agent {

std::string isoNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buffer;
}

std::optional<std::string> textField(const Json& payload, const char* key) {
    if (!payload.contains(key) || payload[key].is_null()) return std::nullopt;
    if (!payload[key].is_string()) throw RpcError(rpc::kInvalidParams, std::string("Invalid params: \"") + key + "\" must be a string");
    return payload[key].get<std::string>();
}

std::optional<int> intField(const Json& payload, const char* key) {
    if (!payload.contains(key) || payload[key].is_null()) return std::nullopt;
    const auto& v = payload[key];
    if (v.is_number_integer()) return v.get<int>();
    // Launch settings may come as text from callers that build them as environment values.
    if (v.is_string()) {
        try {
            std::size_t used = 0;
            const int n = std::stoi(v.get<std::string>(), &used);
            if (used == v.get<std::string>().size()) return n;
        } catch (const std::exception&) {
        }
    }
    throw RpcError(rpc::kInvalidParams, std::string("Invalid params: \"") + key + "\" must be a whole number");
}

std::optional<double> secondsField(const Json& payload, const char* key, double max) {
    if (!payload.contains(key) || payload[key].is_null()) return std::nullopt;
    const auto& v = payload[key];
    if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() <= 0 || v.get<double>() > max) {
        throw RpcError(rpc::kInvalidParams, std::string("Invalid params: \"") + key + "\" must be a number of seconds from 0 to " +
                                                std::to_string(static_cast<long>(max)));
    }
    return v.get<double>();
}

std::string formatSeconds(double seconds) {
    char buffer[32];
    if (std::floor(seconds) == seconds) {
        std::snprintf(buffer, sizeof buffer, "%.0f", seconds);
    } else {
        std::snprintf(buffer, sizeof buffer, "%.1f", seconds);
    }
    return buffer;
}

FaultOutcome sufferFaults(SkillContext& context, const std::vector<Fault>& hits, double timeoutSeconds) {
    FaultOutcome outcome;
    for (const auto& fault : hits) {
        switch (fault.kind) {
            case Fault::Kind::crash:
                std::cout << isoNow() << " simulated crash (fault on " << fault.target << ")" << std::endl;
                ::kill(::getpid(), SIGKILL);
                break;
            case Fault::Kind::stall:
                context.stop.wait();
                outcome.stopped = true;
                return outcome;
            case Fault::Kind::slow:
                if (context.stop.waitFor(std::chrono::duration<double>(fault.seconds))) {
                    outcome.stopped = true;
                    return outcome;
                }
                break;
            case Fault::Kind::hang: {
                const double limit = fault.seconds > 0 ? fault.seconds : timeoutSeconds;
                if (context.stop.waitFor(std::chrono::duration<double>(limit))) {
                    outcome.stopped = true;
                    return outcome;
                }
                outcome.hung = true;
                outcome.hungFor = limit;
                return outcome;
            }
            default:
                break;
        }
    }
    return outcome;
}

void applyResultFaults(const std::vector<Fault>& hits, std::string& status, std::string& error, Json& metrics) {
    for (const auto& fault : hits) {
        if (fault.kind == Fault::Kind::fail) {
            status = "FAILED";
            error = fault.message.empty() ? "injected failure (simulated node)" : fault.message;
        }
    }
    skewMetrics(metrics, hits);
}

}  // namespace agent
