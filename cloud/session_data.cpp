#include "cloud/session_data.h"

#include "cloud/http_util.h"

namespace zarvo_cloud {

std::optional<SessionInfo> loadSession(Database& db, const std::string& sessionId) {
    // The idle test runs in SQL so that the service needs no date parsing of its own.
    auto statement = db.prepare(
        "SELECT session_id, status, cluster_ips, created_at, last_heartbeat_at, completed_at,"
        " (status = 'ACTIVE' AND strftime('%s','now') - strftime('%s', COALESCE(last_heartbeat_at, "
        "updated_at)) > ?)"
        " FROM sessions WHERE session_id = ?");
    statement.bind(1, std::int64_t{sessionIdleSeconds}).bind(2, sessionId);
    if (!statement.step()) return std::nullopt;
    SessionInfo info;
    info.sessionId = statement.text(0);
    info.status = statement.integer(6) ? "INACTIVE" : statement.text(1);
    info.clusterIps = parseStored(statement.text(2));
    if (!info.clusterIps.is_array()) info.clusterIps = Json::array();
    info.createdAt = statement.text(3);
    info.lastHeartbeatAt = statement.optionalText(4);
    info.completedAt = statement.optionalText(5);
    return info;
}

Json sessionJson(const SessionInfo& info) {
    Json out = Json::object();
    out["session_id"] = info.sessionId;
    out["status"] = info.status;
    out["cluster_ips"] = info.clusterIps;
    out["created_at"] = info.createdAt;
    out["last_heartbeat_at"] = info.lastHeartbeatAt ? Json(*info.lastHeartbeatAt) : Json(nullptr);
    out["completed_at"] = info.completedAt ? Json(*info.completedAt) : Json(nullptr);
    return out;
}

std::optional<std::int64_t> latestRound(Database& db, const std::string& sessionId) {
    auto statement = db.prepare("SELECT MAX(round) FROM step_submissions WHERE session_id = ?");
    statement.bind(1, sessionId);
    if (!statement.step() || statement.isNull(0)) return std::nullopt;
    return statement.integer(0);
}

std::vector<StoredResult> loadResults(Database& db, const std::string& sessionId, std::int64_t round) {
    auto statement =
        db.prepare("SELECT step, record FROM results WHERE session_id = ? AND round = ? ORDER BY id");
    statement.bind(1, sessionId).bind(2, round);
    std::vector<StoredResult> results;
    while (statement.step()) results.push_back({statement.text(0), parseStored(statement.text(1))});
    return results;
}

std::vector<Json> recordsOf(const std::vector<StoredResult>& results) {
    std::vector<Json> records;
    records.reserve(results.size());
    for (const auto& r : results) records.push_back(r.record);
    return records;
}

std::vector<StepSubmission> loadSubmissions(Database& db, const std::string& sessionId, std::int64_t round) {
    auto statement = db.prepare(
        "SELECT step, result_count, failed_count, submitted_at FROM step_submissions"
        " WHERE session_id = ? AND round = ? ORDER BY step");
    statement.bind(1, sessionId).bind(2, round);
    std::vector<StepSubmission> out;
    while (statement.step()) {
        out.push_back({statement.text(0), statement.integer(1), statement.integer(2), statement.text(3)});
    }
    return out;
}

std::vector<RoundSummary> loadRounds(Database& db, const std::string& sessionId) {
    auto statement = db.prepare(
        "SELECT round, COUNT(*), SUM(result_count), SUM(failed_count), MAX(submitted_at) FROM "
        "step_submissions"
        " WHERE session_id = ? GROUP BY round ORDER BY round");
    statement.bind(1, sessionId);
    std::vector<RoundSummary> out;
    while (statement.step()) {
        out.push_back({statement.integer(0), statement.integer(1), statement.integer(2), statement.integer(3),
                       statement.text(4)});
    }
    return out;
}

Json loadInventory(Database& db, const std::string& sessionId) {
    auto statement = db.prepare("SELECT inventory FROM inventory WHERE session_id = ?");
    statement.bind(1, sessionId);
    return statement.step() ? parseStored(statement.text(0)) : Json(nullptr);
}

std::vector<Json> loadSuggestions(Database& db, const std::string& sessionId) {
    auto statement = db.prepare(
        "SELECT test_id, node_id, suggestion, category, rule_id, error_text, updated_at FROM suggestions"
        " WHERE session_id = ? ORDER BY created_at, rowid");
    statement.bind(1, sessionId);
    std::vector<Json> out;
    while (statement.step()) {
        Json s = Json::object();
        s["test_id"] = statement.text(0);
        s["node_id"] = statement.text(1);
        s["suggestion"] = statement.text(2);
        s["category"] = statement.text(3);
        s["rule_id"] = statement.text(4);
        s["error"] = statement.text(5);
        s["updated_at"] = statement.text(6);
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace zarvo_cloud
