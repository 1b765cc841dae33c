#include "cloud/database.h"

#include <sqlite3.h>

namespace zarvo_cloud {

namespace {

[[noreturn]] void fail(sqlite3* db, const std::string& what) {
    throw DatabaseError(what + ": " + (db ? sqlite3_errmsg(db) : "no connection"));
}

}  // namespace

Statement::Statement(sqlite3* db, const std::string& sql) : _db(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &_stmt, nullptr) != SQLITE_OK) {
        fail(db, "prepare");
    }
}

Statement::~Statement() { sqlite3_finalize(_stmt); }

Statement& Statement::bind(int index, const SqlValue& value) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(value)) {
        rc = sqlite3_bind_null(_stmt, index);
    } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
        rc = sqlite3_bind_int64(_stmt, index, *i);
    } else if (const auto* d = std::get_if<double>(&value)) {
        rc = sqlite3_bind_double(_stmt, index, *d);
    } else {
        const auto& s = std::get<std::string>(value);
        rc = sqlite3_bind_text(_stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) fail(_db, "bind");
    return *this;
}

Statement& Statement::bindAll(const std::vector<SqlValue>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i]);
    return *this;
}

bool Statement::step() {
    const int rc = sqlite3_step(_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(_db, "step");
}

int Statement::run() {
    while (step()) {
    }
    return sqlite3_changes(_db);
}

bool Statement::isNull(int column) const { return sqlite3_column_type(_stmt, column) == SQLITE_NULL; }
std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(_stmt, column); }
double Statement::real(int column) const { return sqlite3_column_double(_stmt, column); }

std::string Statement::text(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(_stmt, column));
    if (!data) return {};
    return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(_stmt, column)));
}

std::optional<std::string> Statement::optionalText(int column) const {
    if (isNull(column)) return std::nullopt;
    return text(column);
}

Database::Database(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        std::string message = _db ? sqlite3_errmsg(_db) : "out of memory";
        sqlite3_close(_db);
        _db = nullptr;
        throw DatabaseError("cannot open " + path + ": " + message);
    }
    sqlite3_busy_timeout(_db, 5000);
    // WAL keeps a crash from corrupting the file and lets the sqlite3 shell read while we write.
    _exec("PRAGMA journal_mode=WAL");
    _exec("PRAGMA synchronous=NORMAL");
    _exec("PRAGMA foreign_keys=ON");
}

Database::~Database() { sqlite3_close(_db); }

int Database::execute(const std::string& sql, const std::vector<SqlValue>& values) {
    Statement statement(_db, sql);
    statement.bindAll(values);
    return statement.run();
}

std::int64_t Database::lastInsertId() const { return sqlite3_last_insert_rowid(_db); }

void Database::execScript(const std::string& sql) {
    std::lock_guard lock(_mutex);
    _exec(sql);
}

int Database::userVersion() {
    std::lock_guard lock(_mutex);
    Statement statement(_db, "PRAGMA user_version");
    return statement.step() ? static_cast<int>(statement.integer(0)) : 0;
}

void Database::_exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw DatabaseError(message + " (in: " + sql.substr(0, 60) + ")");
    }
}

}  // namespace zarvo_cloud
