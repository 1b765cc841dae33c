#pragma once

// A thin SQLite wrapper. One connection, serialised by a mutex: the server answers each connection
// on its own thread, and the service's writes are small, so one writer at a time costs nothing.
// Values reach SQL only through bound parameters.

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace zarvo_cloud {

class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

class Statement {
public:
    Statement(sqlite3* db, const std::string& sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, const SqlValue& value);
    Statement& bindAll(const std::vector<SqlValue>& values);
    // True while a row is available.
    bool step();
    // Runs to completion; returns the number of rows changed.
    int run();

    bool isNull(int column) const;
    std::int64_t integer(int column) const;
    double real(int column) const;
    std::string text(int column) const;
    std::optional<std::string> optionalText(int column) const;

private:
    sqlite3* _db;
    sqlite3_stmt* _stmt = nullptr;
};

class Database {
public:
    explicit Database(const std::string& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs fn(*this) inside one transaction, holding the lock; rolls back when fn throws.
    template <typename Fn>
    auto transaction(Fn&& fn) -> decltype(fn(*this)) {
        std::lock_guard lock(_mutex);
        _exec("BEGIN IMMEDIATE");
        try {
            if constexpr (std::is_void_v<decltype(fn(*this))>) {
                fn(*this);
                _exec("COMMIT");
            } else {
                auto result = fn(*this);
                _exec("COMMIT");
                return result;
            }
        } catch (...) {
            try {
                _exec("ROLLBACK");
            } catch (...) {
            }
            throw;
        }
    }

    // Only inside transaction(): statements on the locked connection.
    Statement prepare(const std::string& sql) { return Statement(_db, sql); }
    int execute(const std::string& sql, const std::vector<SqlValue>& values = {});
    std::int64_t lastInsertId() const;
    // Schema set-up, before the service serves anything.
    void execScript(const std::string& sql);
    int userVersion();

private:
    void _exec(const std::string& sql);
    sqlite3* _db = nullptr;
    std::mutex _mutex;
};

}  // namespace zarvo_cloud
