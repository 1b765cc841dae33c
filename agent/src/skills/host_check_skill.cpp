// "host-check": the node health checks, and the remote command runs of the shared-storage set-up.

#include <chrono>

#include "checks/host_checks.h"
#include "json_rpc.h"
#include "skills/skill_support.h"

namespace agent {

namespace {

constexpr double kDefaultCheckTimeout = 300;
constexpr double kDefaultCommandTimeout = 300;
constexpr double kMaxTimeout = 86400;

class HostCheckSkill : public Skill {
public:
    explicit HostCheckSkill(SkillContext& context) : _ctx(context) {}

    std::string id() const override { return "host-check"; }

    Json card() const override {
        return {{"id", "host-check"},
                {"name", "Host health check"},
                {"description",
                 "Runs one node health check (health.1.1 to health.1.26: GPUs, driver, ECC, PCIe, NVLink, "
                 "host, RDMA, container runtime) or, with \"command\", one program with arguments under a "
                 "time limit"},
                {"tags", {"health", "gpu", "diagnostics", "command"}},
                {"examples", {R"({"skill": "host-check", "test_id": "health.1.4", "node_id": "gpu-node-01"})"}}};
    }

    SkillReply handle(const Json& payload) override {
        const auto testId = textField(payload, "test_id");
        const std::string nodeId = textField(payload, "node_id").value_or(_ctx.config.nodeId);
        if (payload.contains("command") && !payload["command"].is_null()) return _runCommand(payload, testId.value_or(""), nodeId);
        if (!testId || testId->empty()) throw RpcError(rpc::kInvalidParams, "Invalid params: host-check needs \"test_id\"");
        return _runCheck(payload, *testId, nodeId);
    }

private:
    SkillReply _runCheck(const Json& payload, const std::string& testId, const std::string& nodeId) {
        const auto started = std::chrono::steady_clock::now();
        const double timeout = secondsField(payload, "timeout_seconds", kMaxTimeout).value_or(kDefaultCheckTimeout);
        const HostCheck* check = findHostCheck(testId);
        CheckResult result;
        const auto hits = _ctx.faults.take(testId);
        const auto outcome = sufferFaults(_ctx, hits, timeout);
        if (outcome.stopped) {
            result = checks::failed("the agent stopped before " + testId + " finished");
            result.status = "ERROR";
        } else if (outcome.hung) {
            result = checks::failed(testId + " did not finish within " + formatSeconds(outcome.hungFor) + " s and was stopped");
        } else if (!check) {
            result = checks::failed("Unknown host check " + testId + " (this agent runs health.1.1 to health.1.26)");
            result.status = "ERROR";
        } else {
            CheckContext context{_ctx.hardware, _ctx.config.strictHealthChecks, _ctx.config.expectedGpuCount};
            result = runHostCheck(*check, context);
        }
        applyResultFaults(hits, result.status, result.errorMessage, result.metrics);
        if (result.status == "FAILED" || result.status == "ERROR") {
            if (result.errorMessage.empty()) result.errorMessage = "failed";
            result.metrics["detail"] = result.errorMessage;
            result.summary = result.errorMessage;
        }
        const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

        const std::string title = check ? check->title : testId;
        std::string text = testId + " " + title + ": " + result.status;
        if (!result.summary.empty()) text += " - " + result.summary;
        for (const auto& w : result.warnings) text += "\nwarning: " + w;

        SkillReply reply;
        reply.text = text;
        reply.status = result.status;
        Json& data = reply.data;
        data["test_id"] = testId;
        data["node_id"] = nodeId;
        data["status"] = result.status;
        data["title"] = title;
        data["metrics"] = result.metrics;
        data["raw_output"] = result.rawOutput;
        // The cloud's step logs carry "stdout": the verdict followed by the facts it was drawn from.
        data["stdout"] = text + "\n" + result.rawOutput;
        if (!result.errorMessage.empty()) data["error_message"] = result.errorMessage;
        if (!result.warnings.empty()) data["warnings"] = result.warnings;
        data["exit_code"] = result.status == "PASSED" || result.status == "SKIPPED" ? 0 : 1;
        data["duration_seconds"] = duration;
        data["simulated"] = _ctx.hardware.simulated();
        return reply;
    }

    SkillReply _runCommand(const Json& payload, const std::string& testId, const std::string& nodeId) {
        if (!payload["command"].is_string() || payload["command"].get<std::string>().empty()) {
            throw RpcError(rpc::kInvalidParams, "Invalid params: \"command\" must be a program name");
        }
        const std::string program = payload["command"];
        std::vector<std::string> args;
        if (payload.contains("args") && !payload["args"].is_null()) {
            if (!payload["args"].is_array()) throw RpcError(rpc::kInvalidParams, "Invalid params: \"args\" must be a list of texts");
            for (const auto& a : payload["args"]) {
                if (!a.is_string()) throw RpcError(rpc::kInvalidParams, "Invalid params: \"args\" must be a list of texts");
                args.push_back(a);
            }
        }
        const double timeout = secondsField(payload, "timeout_seconds", kMaxTimeout).value_or(kDefaultCommandTimeout);

        SkillReply reply;
        Json& data = reply.data;
        data["test_id"] = testId;
        data["node_id"] = nodeId;
        if (!_ctx.config.allowCommands) {
            reply.status = "ERROR";
            data["status"] = "ERROR";
            data["exit_code"] = 126;
            data["raw_output"] = "";
            data["error_message"] = "command runs are disabled on this agent (ZARVO_AGENT_COMMANDS=0)";
            return reply;
        }
        const auto hits = _ctx.faults.take(testId);
        const auto outcome = sufferFaults(_ctx, hits, timeout);
        CommandResult run;
        if (outcome.hung || outcome.stopped) {
            run.exitCode = outcome.hung ? kTimeoutExitCode : -1;
            run.timedOut = outcome.hung;
            run.error = outcome.hung ? "timed out after " + formatSeconds(outcome.hungFor) + " s and was killed"
                                     : "killed because the agent is stopping";
        } else {
            CommandOptions options;
            options.timeout = std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
            run = _ctx.runner.run(program, args, options);
        }
        std::string status = run.exitCode == 0 ? "PASSED" : "FAILED";
        std::string error;
        if (run.exitCode != 0) {
            error = !run.error.empty() ? program + ": " + run.error : program + " exited with code " + std::to_string(run.exitCode);
        }
        Json metrics = Json::object();
        applyResultFaults(hits, status, error, metrics);
        int exitCode = run.exitCode;
        if (status == "FAILED" && exitCode == 0) exitCode = 1;  // an injected failure must read as one
        reply.status = status;
        data["status"] = status;
        data["exit_code"] = exitCode;
        data["raw_output"] = run.output;
        if (!error.empty()) data["error_message"] = error;
        data["timed_out"] = run.timedOut;
        data["output_truncated"] = run.truncated;
        data["duration_seconds"] = run.durationSeconds;
        data["metrics"] = metrics;
        return reply;
    }

    SkillContext& _ctx;
};

}  // namespace

std::unique_ptr<Skill> makeHostCheckSkill(SkillContext& context) { return std::make_unique<HostCheckSkill>(context); }

}  // namespace agent
