// What a validation round sends: step results, log entries and the hardware inventory; and the
// headline metrics computed back from the stored results.

#include "cloud/diagnostics.h"
#include "cloud/http_util.h"
#include "cloud/ids.h"
#include "cloud/metrics.h"
#include "cloud/request_bodies.h"
#include "cloud/routes.h"
#include "cloud/session_data.h"
#include "cloud/suggestions.h"

namespace zarvo_cloud {

using server_kit::Request;
using server_kit::Response;

namespace {

Json resultStatus(const Json& record) {
    const auto data = record.find("data");
    if (data == record.end() || !data->is_object()) return nullptr;
    const auto status = data->find("status");
    return status == data->end() ? Json(nullptr) : *status;
}

SqlValue textOrNull(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return it->is_string() ? it->get<std::string>() : it->dump();
}

void storeLog(StoreTx& tx, const std::string& sessionId, const Json& entry, const std::string& now) {
    const auto metrics = entry.find("metrics");
    const auto duration = entry.find("duration_seconds");
    tx.run(Sql::insertLog,
           {sessionId, textOrNull(entry, "step"), textOrNull(entry, "node_id"), textOrNull(entry, "test_id"),
            textOrNull(entry, "status"), textOrNull(entry, "raw_output"),
            metrics != entry.end() && metrics->is_object() ? metrics->dump() : std::string("{}"),
            textOrNull(entry, "error_message"),
            duration != entry.end() && duration->is_number() ? SqlValue(duration->get<double>())
                                                             : SqlValue(nullptr),
            now});
}

}  // namespace

void addResultRoutes(server_kit::Server& server, Context& context) {
    Store& db = context.db;
    const KnowledgeBase& knowledgeBase = context.knowledgeBase;

    server.route("POST", "/api/v1/sessions/{sid}/steps/{step}/submit", [&db](const Request& request) {
        const auto& sid = request.params.at("sid");
        const auto& step = request.params.at("step");
        const auto submission = parseSubmission(bodyObject(request), step);
        return Response::json(db.transaction([&](StoreTx& tx) {
            lockSession(tx, sid);
            const auto now = nowIso();
            // A repeated submission of the same step and round replaces the earlier one.
            tx.run(Sql::deleteResults, {sid, submission.round, step});
            std::int64_t failed = 0;
            std::int64_t seq = 0;
            for (const auto& record : submission.results) {
                const Json status = resultStatus(record);
                if (!isPassedStatus(status)) ++failed;
                tx.run(Sql::insertResult,
                       {sid, submission.round, step, seq++, textOrNull(record, "test_id"),
                        textOrNull(record, "node"),
                        status.is_string() ? SqlValue(status.get<std::string>()) : SqlValue(nullptr),
                        record.dump()});
            }
            tx.run(Sql::upsertSubmission,
                   {sid, submission.round, step, static_cast<std::int64_t>(submission.results.size()), failed,
                    now});
            // New results mean a new run: a completed (reported) session is active again. A cancelled one
            // stays cancelled, since late submissions of a stopped run must not revive it.
            tx.run(Sql::reviveOnSubmit, {now, sid});
            const auto requested = enqueueDiagnostics(tx, sid, submission.results);
            Json out = Json::object();
            out["success"] = true;
            out["session_id"] = sid;
            out["step"] = step;
            out["round"] = submission.round;
            out["accepted"] = submission.results.size();
            out["failed"] = failed;
            out["diagnostics_requested"] = requested;
            return out;
        }));
    });

    server.route("POST", "/api/v1/sessions/{sid}/logs", [&db, &knowledgeBase](const Request& request) {
        const auto& sid = request.params.at("sid");
        const auto entries = parseLogs(bodyObject(request));
        return Response::json(db.transaction([&](StoreTx& tx) {
            lockSession(tx, sid);
            const auto now = nowIso();
            for (const auto& entry : entries) storeLog(tx, sid, entry, now);
            const auto suggested = recordSuggestions(tx, knowledgeBase, sid, entries);
            Json out = Json::object();
            out["inserted"] = entries.size();
            out["suggestions"] = suggested;
            return out;
        }));
    });

    server.route("POST", "/api/v1/sessions/{sid}/inventory", [&db](const Request& request) {
        const auto& sid = request.params.at("sid");
        const Json body = bodyObject(request);
        const Json& inventory = inventoryOf(body);
        return Response::json(db.transaction([&](StoreTx& tx) {
            lockSession(tx, sid);
            tx.run(Sql::upsertInventory, {sid, inventory.dump(), nowIso()});
            return Json{{"success", true}, {"nodes", inventory.size()}};
        }));
    });

    // The headline maxima of the latest round, with the application's aggregation rules.
    server.route("GET", "/api/v1/sessions/{sid}/summary_metrics", [&db](const Request& request) {
        const auto& sid = request.params.at("sid");
        return Response::json(db.snapshot([&](StoreTx& tx) {
            requireSession(tx, sid);
            const auto round = latestRound(tx, sid);
            const auto records = round ? recordsOf(loadResults(tx, sid, *round)) : std::vector<Json>{};
            Json out = summaryMetrics(records);
            const Json means = aggregateMetrics(records);
            out["throughput"] = means["throughput"];
            out["tflops"] = means["tflops"];
            out["networkBandwidth"] = means["networkBandwidth"];
            out["round"] = round ? Json(*round) : Json(nullptr);
            out["result_count"] = records.size();
            return out;
        }));
    });
}

}  // namespace zarvo_cloud
