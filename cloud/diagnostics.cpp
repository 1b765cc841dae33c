#include "cloud/diagnostics.h"

#include <set>

#include "cloud/http_util.h"
#include "cloud/ids.h"
#include "cloud/routes.h"

namespace zarvo_cloud {

using server_kit::Request;
using server_kit::Response;

namespace {

std::string excerpt(std::string text, std::size_t limit = 240) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r'))
        text.pop_back();
    if (text.size() > limit) text = text.substr(0, limit) + "...";
    return text;
}

std::string failureText(const Json& data) {
    for (const char* key : {"error_message", "error"}) {
        if (auto text = stringField(data, key); text && !text->empty()) return *text;
    }
    if (const auto metrics = data.find("metrics"); metrics != data.end() && metrics->is_object()) {
        if (auto detail = stringField(*metrics, "detail"); detail && !detail->empty()) return *detail;
    }
    if (auto detail = stringField(data, "detail"); detail && !detail->empty()) return *detail;
    return {};
}

}  // namespace

int enqueueDiagnostics(Database& tx, const std::string& sessionId, const std::vector<Json>& records) {
    std::set<std::string> queued;
    int added = 0;
    const auto now = nowIso();
    for (const auto& record : records) {
        const auto node = stringField(record, "node");
        if (!node || node->empty() || queued.count(*node)) continue;
        const auto data = record.find("data");
        const Json status =
            data != record.end() && data->is_object() ? data->value("status", Json(nullptr)) : Json();
        if (isPassedStatus(status)) continue;
        queued.insert(*node);
        auto pending = tx.prepare(
            "SELECT 1 FROM diagnostics WHERE session_id = ? AND node_id = ? AND status = 'pending'");
        pending.bind(1, sessionId).bind(2, *node);
        if (pending.step()) continue;
        const auto testId = stringField(record, "test_id");
        const auto reason = data != record.end() ? failureText(*data) : std::string();
        tx.execute(
            "INSERT INTO diagnostics (request_id, session_id, node_id, test_id, reason, status, created_at)"
            " VALUES (?, ?, ?, ?, ?, 'pending', ?)",
            {newUuid(), sessionId, *node, testId ? SqlValue(*testId) : SqlValue(nullptr), reason, now});
        ++added;
    }
    return added;
}

std::string describeDiagnostic(const std::string& nodeId, const Json& result) {
    const auto status = stringField(result, "status").value_or("");
    const auto failure = failureText(result);
    if (status == "error") {
        return "Follow-up diagnostic on " + nodeId + " could not run (" +
               excerpt(failure.empty() ? "no detail" : failure) +
               "). Confirm the node agent is running and reachable before re-validating.";
    }
    if (status == "FAILED" || status == "ERROR") {
        return "Follow-up health check on " + nodeId + " also failed" +
               (failure.empty() ? "" : ": " + excerpt(failure)) +
               ". The fault reproduces outside the workload; drain the node and treat its hardware or driver "
               "stack "
               "as suspect.";
    }
    std::string output =
        stringField(result, "raw_output").value_or(stringField(result, "stdout").value_or(""));
    return "Follow-up health check on " + nodeId + " passed" +
           (output.empty() ? "" : " (" + excerpt(output, 160) + ")") +
           ". The failure did not reproduce at host level, which points at the workload path (container "
           "image, "
           "collective communication under load, or shared storage) rather than basic node health.";
}

std::optional<std::string> diagnosticNote(Database& tx, const std::string& sessionId,
                                          const std::string& nodeId) {
    auto statement = tx.prepare(
        "SELECT result FROM diagnostics WHERE session_id = ? AND node_id = ? AND status <> 'pending'"
        " ORDER BY completed_at DESC, rowid DESC LIMIT 1");
    statement.bind(1, sessionId).bind(2, nodeId);
    if (!statement.step()) return std::nullopt;
    return describeDiagnostic(nodeId, parseStored(statement.text(0)));
}

void addDiagnosticRoutes(server_kit::Server& server, Context& context) {
    Database& db = context.db;

    server.route("GET", "/api/v1/sessions/{sid}/diagnostics/pending", [&db](const Request& request) {
        const auto& sid = request.params.at("sid");
        return Response::json(db.transaction([&](Database& tx) {
            requireSession(tx, sid);
            auto statement = tx.prepare(
                "SELECT request_id, node_id, test_id, reason, created_at FROM diagnostics"
                " WHERE session_id = ? AND status = 'pending' ORDER BY created_at, rowid");
            statement.bind(1, sid);
            Json requests = Json::array();
            while (statement.step()) {
                requests.push_back(
                    {{"request_id", statement.text(0)},
                     {"node_id", statement.text(1)},
                     {"test_id", statement.optionalText(2) ? Json(statement.text(2)) : Json(nullptr)},
                     {"reason", statement.text(3)},
                     {"created_at", statement.text(4)}});
            }
            return Json{{"requests", requests}};
        }));
    });

    server.route(
        "POST", "/api/v1/sessions/{sid}/diagnostics/{request_id}/result", [&db](const Request& request) {
            const auto& sid = request.params.at("sid");
            const auto& requestId = request.params.at("request_id");
            const Json body = bodyObject(request);
            const auto result = body.find("result");
            if (result == body.end() || !result->is_object())
                throw HttpError(422, "\"result\" must be an object");
            return Response::json(db.transaction([&](Database& tx) {
                requireSession(tx, sid);
                auto lookup =
                    tx.prepare("SELECT node_id FROM diagnostics WHERE request_id = ? AND session_id = ?");
                lookup.bind(1, requestId).bind(2, sid);
                if (!lookup.step()) throw HttpError(404, "Diagnostic request " + requestId + " not found");
                const auto nodeId = lookup.text(0);
                const std::string status = stringField(*result, "status") == "error" ? "error" : "completed";
                // A repeated post (the application retries after a lost answer) replaces the earlier result.
                tx.execute(
                    "UPDATE diagnostics SET status = ?, result = ?, completed_at = ? WHERE request_id = ?",
                    {status, result->dump(), nowIso(), requestId});
                return Json{
                    {"success", true}, {"request_id", requestId}, {"node_id", nodeId}, {"status", status}};
            }));
        });
}

}  // namespace zarvo_cloud
