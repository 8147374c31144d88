#pragma once
// SQLite underneath the stand-in: connections, bound statements, serialised write transactions,
// a pool of reading connections and numbered schema migrations.

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "local/core/failure.h"
#include "local/core/interruption.h"

namespace local {

// A value bound to a statement parameter.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string_view>;

// The current row of a running statement.
class Row {
public:
    explicit Row(sqlite3_stmt* statement) : statement_(statement) {}
    // A column as text ("" for NULL).
    std::string text(int column) const;
    // A column's text without a copy; valid only while the row is current.
    std::string_view view(int column) const;
    // A column as an integer (0 for NULL).
    std::int64_t integer(int column) const;
    // A column as a floating-point number (0 for NULL).
    double real(int column) const;
    // True when the column is NULL.
    bool isNull(int column) const;
    // The same by the column's name (its AS alias, or the column itself); a name the statement
    // does not have stops a test build (a typo) and reads as NULL in a release build.
    std::string text(std::string_view name) const;
    std::int64_t integer(std::string_view name) const;
    bool isNull(std::string_view name) const;

private:
    int column(std::string_view name) const;

    sqlite3_stmt* statement_;
};

// Called for every row a statement returns.
using RowHandler = std::function<void(const Row&)>;
// Called for rows until it answers false, which ends the run early.
using RowsWhile = std::function<bool(const Row&)>;

// A statement prepared once and run many times with new values; move-only, finalised on destruction.
class Statement {
public:
    Statement(Statement&& other) noexcept
        : handle_(other.handle_), statement_(std::exchange(other.statement_, nullptr)) {}
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Binds the values in order, calls `onRow` for every row, then resets for the next run.
    ravix::Status run(std::initializer_list<SqlValue> values, const RowHandler& onRow = {});
    // The same with values built at run time.
    ravix::Status run(const std::vector<SqlValue>& values, const RowHandler& onRow = {});
    // The same, stopping at the first row for which `onRow` answers false: the rest are never made.
    ravix::Status runWhile(const std::vector<SqlValue>& values, const RowsWhile& onRow);

private:
    friend class Connection;
    Statement(sqlite3* handle, sqlite3_stmt* statement) : handle_(handle), statement_(statement) {}
    ravix::Status runBound(const SqlValue* values, std::size_t count, const RowsWhile& onRow);

    sqlite3* handle_ = nullptr;
    sqlite3_stmt* statement_ = nullptr;
};

// One open SQLite connection; move-only, closed on destruction.
class Connection {
public:
    using RowHandler = local::RowHandler;

    // Opens (creating when allowed) the database at `path`; error text on failure.
    static ravix::Expected<Connection> open(const std::string& path, int flags);

    Connection(Connection&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs one statement with its parameters bound in order, calling `onRow` for every row.
    ravix::Status run(std::string_view sql, std::initializer_list<SqlValue> values = {}, const RowHandler& onRow = {});
    // Runs one statement with parameters bound from a list built at run time.
    ravix::Status run(std::string_view sql, const std::vector<SqlValue>& values, const RowHandler& onRow = {});
    // Prepares a statement to run many times; error text when the SQL is refused.
    ravix::Expected<Statement> prepare(std::string_view sql);
    // Runs a script of statements without parameters.
    ravix::Status script(const char* sql);
    // Rows changed by the last statement.
    std::int64_t changes() const;
    // The rowid of the last inserted row.
    std::int64_t lastInsertRowId() const;
    // Closes now; error text when SQLite refuses (an unfinished statement).
    ravix::Status close();
    // The SQLite handle, for watches that hook into it.
    sqlite3* handle() const { return handle_; }

private:
    explicit Connection(sqlite3* handle) : handle_(handle) {}

    sqlite3* handle_ = nullptr;
};

// Watches the statements of one connection for as long as it lives: the first time the
// interruption answers, SQLite stops the running statement and reason() tells why.
class InterruptWatch {
public:
    InterruptWatch(sqlite3* handle, Interruption* interruption);
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // Why the work was stopped; nullopt when it was not.
    std::optional<Failure>& reason() { return reason_; }

private:
    static int onProgress(void* self);

    sqlite3* handle_;
    Interruption* interruption_;
    std::optional<Failure> reason_;
};

// Which writes go first when several wait for the writing connection: quick ones (the write of one
// request: a create, an update, a delete) before bulk ones (batches of records, steps of background
// work), each kind in the order it came. A quick write then waits for the write in progress and the
// quick ones ahead of it, never for a queue of batches; a bulk write still gets its turn after at
// most `quickTurnsBeforeBulk` quick ones have gone ahead of it.
enum class WriteKind { Quick, Bulk };

class WriteTurns {
public:
    static constexpr int quickTurnsBeforeBulk = 8;

    // Waits for the turn of a write of this kind; exactly one write holds the turn at a time.
    void lock(WriteKind kind);
    // Ends the turn and hands it to the next write.
    void unlock();

private:
    // Gives the turn to the next waiting write, if any; called with mutex_ held.
    void handOn();

    std::mutex mutex_;
    std::condition_variable turn_;
    std::deque<std::uint64_t> quick_, bulk_;  // tickets of the waiting writes, in the order they came
    std::uint64_t nextTicket_ = 0;
    std::optional<std::uint64_t> holder_;  // the ticket whose turn it is
    int quickInARow_ = 0;                  // quick turns given while a bulk write waited
};

// The database of the stand-in: one writing connection behind a lock, reading connections from a
// pool (a file database in WAL mode), the schema brought up to date on open.
class Database {
public:
    // ":memory:" keeps everything in memory; any other text is a file path.
    static ravix::Expected<std::unique_ptr<Database>> open(const std::string& path);
    ~Database();

    // Runs `work` in one write transaction (serialised with all other writes); commits when it
    // returns a value, rolls back when it returns a refusal. `kind` says when it takes its turn.
    template <class Work>
    auto write(Work&& work, WriteKind kind = WriteKind::Quick) -> decltype(work(std::declval<Connection&>()));
    // Runs `work` in one read transaction on a connection of its own, a consistent snapshot; an
    // interruption, when given, may stop it early, and its reason is then the result.
    template <class Work>
    auto read(Work&& work, Interruption* interruption = nullptr) -> decltype(work(std::declval<Connection&>()));

    // Tells whoever waits in waitForWork that work was recorded for the background.
    void workQueued();
    // How many times workQueued was called: taken before looking for work, handed to waitForWork,
    // so that work recorded in between is not slept through.
    std::uint64_t workSeen();
    // Waits until workQueued was called more than `seen` times, or `timeout` passes.
    void waitForWork(std::uint64_t seen, std::chrono::milliseconds timeout);

    // Finishes pending work and closes every connection (checkpointing the write-ahead log).
    ravix::Status close();
    // The path it was opened with (":memory:" for a database in memory).
    const std::string& path() const { return path_; }
    bool inMemory() const { return path_ == ":memory:"; }

private:
    Database(std::string path, Connection writer) : path_(std::move(path)), writer_(std::move(writer)) {}
    ravix::Expected<Connection> takeReader();
    void giveBack(Connection reader);

    std::string path_;
    WriteTurns writeTurns_;
    Connection writer_;
    std::mutex poolMutex_;
    std::vector<Connection> idleReaders_;
    bool closed_ = false;
    std::mutex workMutex_;
    std::condition_variable workSignal_;
    std::uint64_t workQueued_ = 0;
};

// One schema migration: its SQL, and a step of code that fills what SQL alone cannot (or null).
struct Migration {
    const char* sql;
    ravix::Status (*fill)(Connection& c) = nullptr;
};

// Writes a storage problem that a reply must not show (it names paths) to standard error.
void logStorageProblem(std::string_view problem);

// The one row a lookup finds, or the refusal `missing` makes when there is none.
template <class T, class Missing>
Result<T> findOne(Connection& c, std::string_view sql, std::initializer_list<SqlValue> values,
                  T (*read)(const Row&), Missing missing) {
    std::optional<T> found;
    if (auto ran = c.run(sql, values, [&](const Row& row) { found = read(row); }); !ran) {
        return storageFailure(ran.error());
    }
    if (!found) return missing();
    return std::move(*found);
}

// The schema migrations in order; PRAGMA user_version counts those applied.
const std::vector<Migration>& schemaMigrations();

// Holds a write turn for as long as it lives.
class WriteTurn {
public:
    WriteTurn(WriteTurns& turns, WriteKind kind) : turns_(turns) { turns_.lock(kind); }
    ~WriteTurn() { turns_.unlock(); }
    WriteTurn(const WriteTurn&) = delete;
    WriteTurn& operator=(const WriteTurn&) = delete;

private:
    WriteTurns& turns_;
};

template <class Work>
auto Database::write(Work&& work, WriteKind kind) -> decltype(work(std::declval<Connection&>())) {
    WriteTurn turn(writeTurns_, kind);
    if (auto ran = writer_.run("BEGIN IMMEDIATE"); !ran) return storageFailure(ran.error());
    auto result = work(writer_);
    // A failed ROLLBACK changes nothing to report: the work's own error is the one that counts.
    if (!result.ok()) {
        std::ignore = writer_.run("ROLLBACK");
        return result;
    }
    if (auto ran = writer_.run("COMMIT"); !ran) {
        std::ignore = writer_.run("ROLLBACK");
        return storageFailure(ran.error());
    }
    return result;
}

template <class Work>
auto Database::read(Work&& work, Interruption* interruption) -> decltype(work(std::declval<Connection&>())) {
    // An in-memory database lives in one connection, so its reads share the writer's lock.
    if (inMemory()) {
        WriteTurn turn(writeTurns_, WriteKind::Quick);
        InterruptWatch watch(writer_.handle(), interruption);
        auto result = work(writer_);
        if (watch.reason()) return std::move(*watch.reason());
        return result;
    }
    auto taken = takeReader();
    if (!taken) {
        // The reason names the database's path, which is the operator's to see, not the client's.
        logStorageProblem(taken.error());
        return storageFailure("no reading connection could be opened (see the server's log)");
    }
    Connection reader = *std::move(taken);
    auto result = [&]() -> decltype(work(reader)) {
        if (auto ran = reader.run("BEGIN"); !ran) return storageFailure(ran.error());
        InterruptWatch watch(reader.handle(), interruption);
        auto inner = work(reader);
        // A read has nothing to lose when its end fails, but the connection goes back to the pool
        // and must not stay in its transaction.
        if (auto ended = reader.run("COMMIT"); !ended) std::ignore = reader.run("ROLLBACK");
        if (watch.reason()) return std::move(*watch.reason());
        return inner;
    }();
    giveBack(std::move(reader));
    return result;
}

}  // namespace local
