// The PostgreSQL store: a small pool of libpq connections, one per transaction in flight, with every
// catalogue statement prepared once per connection. Isolation is PostgreSQL's default (read committed)
// for writes, which take their session's row lock first (see postgres_sql.cpp), and a repeatable-read
// snapshot for reads.

#include "cloud/postgres_store.h"

#include <libpq-fe.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "cloud/migrations.h"
#include "cloud/postgres_sql.h"

namespace zarvo_cloud {

namespace {

constexpr std::size_t poolSize = 8;
// Any number will do, as long as no other program on the database takes the same advisory lock.
constexpr const char* migrationLock = "SELECT pg_advisory_xact_lock(7402201826)";

// An error the database reported, with its SQLSTATE.
class PgError : public DatabaseError {
public:
    PgError(const std::string& message, std::string state)
        : DatabaseError(message), sqlState(std::move(state)) {}
    std::string sqlState;
    // Serialization failure or deadlock: the database rolled the transaction back and asks for a retry.
    bool retryable() const { return sqlState == "40001" || sqlState == "40P01"; }
};

struct Connection {
    PGconn* conn = nullptr;
    std::vector<bool> prepared = std::vector<bool>(sqlStatementCount, false);
};

void ignoreNotice(void*, const char*) {}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Owns one PGresult; throws PgError unless the result is one of the good states.
class Result {
public:
    Result(PGconn* conn, PGresult* result) : _result(result) {
        const auto status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
        std::string message = result ? PQresultErrorMessage(result) : "";
        if (message.empty()) message = PQerrorMessage(conn);
        const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
        PQclear(_result);
        _result = nullptr;
        throw PgError(trimmed(message), state ? state : "");
    }
    ~Result() { PQclear(_result); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    PGresult* get() const { return _result; }

private:
    PGresult* _result;
};

std::string textOf(const SqlValue& value) {
    if (const auto* n = std::get_if<std::int64_t>(&value)) return std::to_string(*n);
    if (const auto* d = std::get_if<double>(&value)) {
        char buffer[32];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, *d).ptr;  // shortest exact form
        return std::string(buffer, end);
    }
    return std::get<std::string>(value);
}

class PostgresStore final : public Store {
public:
    explicit PostgresStore(std::string url) : _url(std::move(url)), _description(describePostgresUrl(_url)) {}
    ~PostgresStore() override {
        for (auto& c : _idle) PQfinish(c.conn);
    }

    void migrate() override;
    int schemaVersion() override;
    void executeScript(const std::string& sql) override;
    std::string describe() const override { return _description; }

protected:
    void _transact(bool readOnly, const std::function<void(StoreTx&)>& body) override;

private:
    class Tx;
    class Lease;
    Connection _acquire();
    void _release(Connection connection);
    Connection _connect();

    const std::string _url;
    const std::string _description;
    std::mutex _mutex;
    std::condition_variable _available;
    std::vector<Connection> _idle;
    std::size_t _open = 0;
};

// A pooled connection for the length of one transaction; a broken one is closed, not pooled.
class PostgresStore::Lease {
public:
    explicit Lease(PostgresStore& store) : _store(store), _connection(store._acquire()) {}
    ~Lease() { _store._release(std::move(_connection)); }
    Connection& operator*() { return _connection; }
    Connection* operator->() { return &_connection; }
    void exec(const char* sql) { Result(_connection.conn, PQexec(_connection.conn, sql)); }
    bool broken() const { return PQstatus(_connection.conn) != CONNECTION_OK; }

private:
    PostgresStore& _store;
    Connection _connection;
};

class PostgresStore::Tx final : public StoreTx {
public:
    explicit Tx(Connection& connection) : _c(connection) {}

    std::vector<Row> rows(Sql statement, const std::vector<SqlValue>& params) override {
        Result result(_c.conn, _execute(statement, params));
        const int rowCount = PQntuples(result.get());
        const int columns = PQnfields(result.get());
        std::vector<Row> out;
        out.reserve(static_cast<std::size_t>(rowCount));
        for (int r = 0; r < rowCount; ++r) {
            std::vector<SqlValue> values;
            values.reserve(static_cast<std::size_t>(columns));
            for (int c = 0; c < columns; ++c) {
                if (PQgetisnull(result.get(), r, c)) {
                    values.emplace_back(nullptr);
                } else {
                    values.emplace_back(
                        std::string(PQgetvalue(result.get(), r, c),
                                    static_cast<std::size_t>(PQgetlength(result.get(), r, c))));
                }
            }
            out.emplace_back(std::move(values));
        }
        return out;
    }

    int run(Sql statement, const std::vector<SqlValue>& params) override {
        Result result(_c.conn, _execute(statement, params));
        return std::atoi(PQcmdTuples(result.get()));
    }

private:
    PGresult* _execute(Sql statement, const std::vector<SqlValue>& params) {
        const auto index = static_cast<std::size_t>(statement);
        const std::string name = "z" + std::to_string(index);
        if (!_c.prepared[index]) {
            Result(_c.conn, PQprepare(_c.conn, name.c_str(), postgresSql(statement), 0, nullptr));
            _c.prepared[index] = true;
        }
        std::vector<std::string> texts;
        std::vector<const char*> values;
        texts.reserve(params.size());
        for (const auto& p : params) {
            if (std::holds_alternative<std::nullptr_t>(p)) {
                texts.emplace_back();
                values.push_back(nullptr);
            } else {
                texts.push_back(textOf(p));
                values.push_back(texts.back().c_str());
            }
        }
        return PQexecPrepared(_c.conn, name.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                              nullptr, 0);
    }

    Connection& _c;
};

Connection PostgresStore::_connect() {
    Connection c;
    c.conn = PQconnectdb(_url.c_str());
    if (!c.conn || PQstatus(c.conn) != CONNECTION_OK) {
        const std::string message = c.conn ? trimmed(PQerrorMessage(c.conn)) : "out of memory";
        PQfinish(c.conn);
        throw DatabaseError("cannot connect to " + _description + ": " + message);
    }
    // "relation already exists, skipping" and the like would otherwise go to standard error.
    PQsetNoticeProcessor(c.conn, ignoreNotice, nullptr);
    return c;
}

Connection PostgresStore::_acquire() {
    std::unique_lock lock(_mutex);
    _available.wait(lock, [&] { return !_idle.empty() || _open < poolSize; });
    if (!_idle.empty()) {
        Connection c = std::move(_idle.back());
        _idle.pop_back();
        return c;
    }
    ++_open;
    lock.unlock();
    try {
        return _connect();
    } catch (...) {
        lock.lock();
        --_open;
        _available.notify_one();
        throw;
    }
}

void PostgresStore::_release(Connection connection) {
    const bool usable =
        PQstatus(connection.conn) == CONNECTION_OK && PQtransactionStatus(connection.conn) == PQTRANS_IDLE;
    std::lock_guard lock(_mutex);
    if (usable) {
        _idle.push_back(std::move(connection));
    } else {
        PQfinish(connection.conn);
        --_open;
    }
    _available.notify_one();
}

void PostgresStore::_transact(bool readOnly, const std::function<void(StoreTx&)>& body) {
    const char* begin = readOnly ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY" : "BEGIN";
    for (int attempt = 1;; ++attempt) {
        Lease connection(*this);
        bool committing = false;
        auto rollback = [&] {
            if (connection.broken()) return;
            try {
                connection.exec("ROLLBACK");
            } catch (...) {
            }
        };
        try {
            connection.exec(begin);
            Tx tx(*connection);
            body(tx);
            committing = true;
            connection.exec("COMMIT");
            return;
        } catch (const PgError& e) {
            rollback();
            const bool conflict = e.retryable() && attempt < 10;
            // A pooled connection that the server closed (a restart, an idle time-out) fails before
            // anything was committed; one that breaks during COMMIT may have committed, so that
            // transaction is not run again.
            const bool lostConnection = connection.broken() && !committing && attempt < 3;
            if (!conflict && !lostConnection) throw;
        } catch (...) {
            rollback();
            throw;
        }
    }
}

int PostgresStore::schemaVersion() {
    Lease connection(*this);
    Result exists(connection->conn,
                  PQexec(connection->conn, "SELECT to_regclass('schema_migrations') IS NOT NULL"));
    if (std::string(PQgetvalue(exists.get(), 0, 0)) != "t") return 0;
    Result version(connection->conn,
                   PQexec(connection->conn, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations"));
    return std::atoi(PQgetvalue(version.get(), 0, 0));
}

void PostgresStore::migrate() {
    const auto& migrations = postgresMigrations();
    Lease connection(*this);
    PGconn* conn = connection->conn;
    auto rollback = [&] {
        try {
            connection.exec("ROLLBACK");
        } catch (...) {
        }
    };
    connection.exec("BEGIN");
    int found = 0;
    try {
        // Instances that start together take turns; the later ones find the schema already current.
        connection.exec(migrationLock);
        connection.exec(
            "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL,"
            " applied_at TEXT NOT NULL)");
        Result current(conn, PQexec(conn, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations"));
        found = std::atoi(PQgetvalue(current.get(), 0, 0));
        refuseNewerSchema(found, latestVersion(migrations), _description);
    } catch (...) {
        rollback();
        throw;
    }
    for (const auto& migration : migrations) {
        if (migration.version <= found) continue;
        try {
            connection.exec(migration.sql);
            const std::string version = std::to_string(migration.version);
            const char* values[] = {version.c_str(), migration.name};
            Result(conn,
                   PQexecParams(conn,
                                "INSERT INTO schema_migrations (version, name, applied_at) VALUES ($1, $2,"
                                " to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'))",
                                2, nullptr, values, nullptr, nullptr, 0));
        } catch (const std::exception& e) {
            rollback();
            throw DatabaseError(upgradeFailure(found, migration, e.what(), _description));
        }
    }
    connection.exec("COMMIT");
}

void PostgresStore::executeScript(const std::string& sql) {
    Lease connection(*this);
    connection.exec(sql.c_str());
}

}  // namespace

std::string describePostgresUrl(const std::string& url) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
    if (!options) {
        std::string message = error ? trimmed(error) : "out of memory";
        PQfreemem(error);
        throw DatabaseError("unusable database URL: " + message);
    }
    std::string user, host, port, dbname;
    bool password = false;
    for (auto* o = options; o->keyword; ++o) {
        if (!o->val || !*o->val) continue;
        const std::string key = o->keyword;
        if (key == "password") password = true;
        if (key == "user") user = o->val;
        if (key == "host") host = o->val;
        if (key == "port") port = o->val;
        if (key == "dbname") dbname = o->val;
    }
    PQconninfoFree(options);
    if (password) {
        throw DatabaseError(
            "the database URL carries a password, which the process list and logs would show; name a password"
            " file instead (postgresql://USER@HOST/DB?passfile=PATH, or PGPASSFILE) or set PGPASSWORD");
    }
    return "postgresql://" + (user.empty() ? "" : user + "@") + host + (port.empty() ? "" : ":" + port) +
           "/" + dbname;
}

std::unique_ptr<Store> openPostgresStore(const std::string& url) {
    return std::make_unique<PostgresStore>(url);
}

}  // namespace zarvo_cloud
