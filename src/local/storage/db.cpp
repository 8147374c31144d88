/*
 * Keeps one writing SQLite connection and a pool of read-only ones behind Database. Opening sets
 * WAL mode for a file and applies the migrations before the object exists, so callers meet only
 * the current schema. Writes queue for a turn in WriteTurns, while reads of a file borrow a
 * connection through takeReader and hand it back through giveBack. Statements with parameters go
 * through prepare and then Statement::runBound, which binds, steps and resets; scripts go straight
 * to sqlite3_exec. Closing takes the write turn first and the pool lock second, so a write in
 * progress ends before its connection goes away.
 */
#include "local/storage/db.h"

#include <cassert>
#include <cstdio>

#include "local/storage/id_lists.h"
#include "local/storage/record_bodies.h"
#include "local/storage/record_store.h"
#include "local/storage/sqlite_memory.h"

namespace local {

namespace {

// WriteTurns orders only the writes of one Database object. Locks held by other connections, such
// as those of another process, are waited for up to 5 seconds before SQLite gives up with an
// error.
constexpr int busyTimeoutMs = 5000;

// SQLite's own words; the statement stays out, since error texts may reach a reply.
std::string sqliteError(sqlite3* handle, std::string_view) {
    // A failed open leaves the handle null only when SQLite could not allocate it, hence the fixed
    // text.
    return handle ? sqlite3_errmsg(handle) : "out of memory";
}

// Virtual machine steps between two looks at an interruption.
constexpr int stepsBetweenChecks = 2000;

// std::visit picks the overload for the type the variant holds, and each overload returns SQLite's
// status. `index` counts from 1, as SQLite numbers its parameters.
int bindOne(sqlite3_stmt* statement, int index, const SqlValue& value) {
    struct Binder {
        sqlite3_stmt* statement;
        int index;
        int operator()(std::nullptr_t) const { return sqlite3_bind_null(statement, index); }
        int operator()(std::int64_t number) const { return sqlite3_bind_int64(statement, index, number); }
        int operator()(double number) const { return sqlite3_bind_double(statement, index, number); }
        int operator()(std::string_view text) const {
            // SQLite binds a null pointer as NULL; an empty text must stay an empty text.
            const char* bytes = text.data() ? text.data() : "";
            // SQLITE_STATIC: the text outlives the statement, which is finalised before run() returns.
            return sqlite3_bind_text64(statement, index, bytes, text.size(), SQLITE_STATIC, SQLITE_UTF8);
        }
    };
    return std::visit(Binder{statement, index}, value);
}

}  // namespace

InterruptWatch::InterruptWatch(sqlite3* handle, Interruption* interruption)
    : handle_(handle), interruption_(interruption) {
    // SQLite keeps the raw `this`, so the watch must stay at its address until the destructor
    // unhooks it; that is why it cannot be copied. A connection has one progress handler, so a
    // second watch on the same connection would replace the first.
    if (interruption_) sqlite3_progress_handler(handle_, stepsBetweenChecks, &InterruptWatch::onProgress, this);
}

InterruptWatch::~InterruptWatch() {
    if (interruption_) sqlite3_progress_handler(handle_, 0, nullptr, nullptr);
}

// A nonzero answer makes the running sqlite3_step fail, and runBound reports that as an ordinary
// error; Database::read then returns the reason kept here instead. Once a reason is set the
// interruption is not asked again, and later statements under the same watch are stopped too.
int InterruptWatch::onProgress(void* self) {
    auto* watch = static_cast<InterruptWatch*>(self);
    if (!watch->reason_) {
        if (auto goOn = watch->interruption_->check(); !goOn) watch->reason_ = std::move(goOn.error());
    }
    return watch->reason_ ? 1 : 0;
}

std::string Row::text(int column) const {
    // The text is fetched before its length: sqlite3_column_text may convert the value, and
    // sqlite3_column_bytes then gives the size of the converted form. Taking the length from
    // SQLite also keeps zero bytes inside the text.
    auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                 : std::string();
}

std::string_view Row::view(int column) const {
    auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return bytes ? std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                 : std::string_view();
}

std::int64_t Row::integer(int column) const { return sqlite3_column_int64(statement_, column); }

double Row::real(int column) const { return sqlite3_column_double(statement_, column); }

bool Row::isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

// Compares names exactly, upper and lower case included; when two columns share a name the first
// one wins.
int Row::column(std::string_view name) const {
    int count = sqlite3_column_count(statement_);
    for (int i = 0; i < count; ++i) {
        if (const char* named = sqlite3_column_name(statement_, i); named && name == named) return i;
    }
    // A name the statement does not have is a typo in the code: a test build stops on it at once,
    // a release build reads NULL.
    assert(!"the statement has no column of this name");
    return -1;
}

std::string Row::text(std::string_view name) const {
    int at = column(name);
    return at < 0 ? std::string() : text(at);
}

std::int64_t Row::integer(std::string_view name) const {
    int at = column(name);
    return at < 0 ? 0 : integer(at);
}

bool Row::isNull(std::string_view name) const {
    int at = column(name);
    return at < 0 || isNull(at);
}

void logStorageProblem(std::string_view problem) {
    // The whole line is built first and written with one call, so messages from several threads do
    // not mix within a line.
    std::string line = "ravix-local: " + std::string(problem) + "\n";
    std::fputs(line.c_str(), stderr);
}

// SQLITE_OPEN_NOMUTEX drops SQLite's own locking of the connection, so two threads must not use
// one at the same time. The write turn guarantees that for the writer, and leaving the pool while
// in use guarantees it for a reader.
ravix::Expected<Connection> Connection::open(const std::string& path, int flags) {
    countSqliteMemory();
    sqlite3* handle = nullptr;
    int status = sqlite3_open_v2(path.c_str(), &handle, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    // Taken into ownership before the status is checked, because SQLite usually hands out a handle
    // even when opening fails, and it must still be closed.
    Connection connection(handle);
    if (status != SQLITE_OK) return "cannot open database " + path + ": " + sqliteError(handle, "open");
    sqlite3_busy_timeout(handle, busyTimeoutMs);
    sqlite3_extended_result_codes(handle, 1);
    // Functions registered on a handle belong to that connection alone, so this runs for the
    // writer and for each reader.
    if (registerIdLists(handle) != SQLITE_OK || registerWordPrefix(handle) != SQLITE_OK ||
        registerRecordBody(handle) != SQLITE_OK) {
        return "cannot open database " + path + ": " + sqliteError(handle, "open");
    }
    // SQLite keeps this setting per connection and not in the file, so it has to be set on each
    // open.
    if (auto ran = connection.script("PRAGMA foreign_keys = ON;"); !ran) return ran.error();
    return connection;
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        std::ignore = close();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

Connection::~Connection() { std::ignore = close(); }

// Closing an already closed or moved-from connection does nothing and succeeds.
ravix::Status Connection::close() {
    if (!handle_) return {};
    // sqlite3_close refuses while a statement is unfinished. The error is copied first, then
    // sqlite3_close_v2 lets SQLite free the connection once the last statement is finalised;
    // either way the handle is given up here.
    if (sqlite3_close(handle_) != SQLITE_OK) {
        std::string error = sqlite3_errmsg(handle_);
        sqlite3_close_v2(handle_);
        handle_ = nullptr;
        return error;
    }
    handle_ = nullptr;
    return {};
}

// Finalises the old statement before its pointer is overwritten and leaves the source null, so no
// statement is finalised twice.
Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(statement_);
        handle_ = other.handle_;
        statement_ = std::exchange(other.statement_, nullptr);
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(statement_); }

namespace {

// Every row, for a handler that takes them all.
RowsWhile everyRow(const RowHandler& onRow) {
    if (!onRow) return {};
    return [&onRow](const Row& row) {
        onRow(row);
        return true;
    };
}

}  // namespace

ravix::Status Statement::run(std::initializer_list<SqlValue> values, const RowHandler& onRow) {
    return runBound(values.begin(), values.size(), everyRow(onRow));
}

ravix::Status Statement::run(const std::vector<SqlValue>& values, const RowHandler& onRow) {
    return runBound(values.data(), values.size(), everyRow(onRow));
}

ravix::Status Statement::runWhile(const std::vector<SqlValue>& values, const RowsWhile& onRow) {
    return runBound(values.data(), values.size(), onRow);
}

ravix::Status Statement::runBound(const SqlValue* values, std::size_t count, const RowsWhile& onRow) {
    if (!statement_) return std::string("the statement is not prepared");
    // Copies the error text before the reset, since later calls on the connection may replace it,
    // and leaves the statement ready for another run.
    auto failed = [&] {
        std::string error = sqliteError(handle_, sqlite3_sql(statement_));
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
        return error;
    };
    for (std::size_t i = 0; i < count; ++i) {
        // values[0] goes to parameter 1, values[1] to parameter 2. More values than parameters
        // makes SQLite refuse the bind, and the run fails before its first step.
        if (bindOne(statement_, static_cast<int>(i + 1), values[i]) != SQLITE_OK) return failed();
    }
    for (;;) {
        int status = sqlite3_step(statement_);
        if (status == SQLITE_DONE) break;
        if (status != SQLITE_ROW) return failed();
        if (onRow && !onRow(Row(statement_))) break;
    }
    // Bound texts belong to the caller: the reset and the cleared bindings let go of them.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    return {};
}

// Only the first statement of `sql` is compiled; script() is for several. Text with no statement
// in it prepares without error but leaves a null statement, which runBound refuses.
ravix::Expected<Statement> Connection::prepare(std::string_view sql) {
    if (!handle_) return std::string("the database is closed");
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK) {
        return sqliteError(handle_, sql);
    }
    return Statement(handle_, statement);
}

// Compiles the SQL on each call and finalises it on return, so no unfinished statement is left to
// block close(). SQL run in a loop is cheaper through prepare().
ravix::Status Connection::run(std::string_view sql, std::initializer_list<SqlValue> values, const RowHandler& onRow) {
    auto prepared = prepare(sql);
    if (!prepared) return prepared.error();
    return prepared->run(values, onRow);
}

ravix::Status Connection::run(std::string_view sql, const std::vector<SqlValue>& values, const RowHandler& onRow) {
    auto prepared = prepare(sql);
    if (!prepared) return prepared.error();
    return prepared->run(values, onRow);
}

// Stops at the first statement that fails; the ones before it stay in effect unless a transaction
// around the script is rolled back.
ravix::Status Connection::script(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(handle_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string error = message ? message : sqliteError(handle_, sql);
        // SQLite allocated the message, so SQLite must free it, after it has been copied; freeing
        // null does nothing.
        sqlite3_free(message);
        return error;
    }
    return {};
}

// This count and the last rowid belong to the connection, so read them inside the same write turn,
// before another write replaces them.
std::int64_t Connection::changes() const { return sqlite3_changes64(handle_); }

std::int64_t Connection::lastInsertRowId() const { return sqlite3_last_insert_rowid(handle_); }

namespace {

// Runs one migration inside the open transaction and commits it with its number.
ravix::Status applyMigration(Connection& connection, const Migration& migration, std::size_t number) {
    if (auto ran = connection.script(migration.sql); !ran) return ran;
    if (migration.fill) {
        if (auto filled = migration.fill(connection); !filled) return filled;
    }
    if (auto ran = connection.script(("PRAGMA user_version = " + std::to_string(number)).c_str()); !ran) return ran;
    return connection.script("COMMIT");
}

// user_version is the count of applied migrations and so the index of the next one: with 3 applied
// out of 5, steps 3 and 4 run and record versions 4 and 5. Each has its own transaction, so a
// failure keeps those before it. Changing the order of the list would break databases already in
// use.
ravix::Status migrate(Connection& connection) {
    std::int64_t applied = 0;
    if (auto ran = connection.run("PRAGMA user_version", {}, [&](const Row& row) { applied = row.integer(0); }); !ran) {
        return ran.error();
    }
    const auto& migrations = schemaMigrations();
    if (applied > static_cast<std::int64_t>(migrations.size())) {
        return "the database was written by a newer ravix-local (schema " + std::to_string(applied) + ")";
    }
    for (auto step = static_cast<std::size_t>(applied); step < migrations.size(); ++step) {
        if (auto ran = connection.script("BEGIN IMMEDIATE"); !ran) return ran.error();
        if (auto stepped = applyMigration(connection, migrations[step], step + 1); !stepped) {
            std::ignore = connection.script("ROLLBACK");  // the migration's own error is the one to report
            return "schema migration " + std::to_string(step + 1) + " failed: " + stepped.error();
        }
    }
    return {};
}

}  // namespace

ravix::Expected<std::unique_ptr<Database>> Database::open(const std::string& path) {
    auto opened = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!opened) return opened.error();
    Connection writer = *std::move(opened);
    if (path != ":memory:") {
        // WAL lets readers work beside the writer; NORMAL sync loses nothing on a process crash. The
        // writer keeps up to 64 MiB of pages: a large load then merges its full text in memory
        // rather than reading the same pages back from the file.
        if (auto ran = writer.script("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                                     " PRAGMA cache_size = -65536;");
            !ran) {
            return "cannot prepare database " + path + ": " + ran.error();
        }
    }
    if (auto done = migrate(writer); !done) return "cannot prepare database " + path + ": " + done.error();
    // The constructor is private, so std::make_unique could not reach it.
    return std::unique_ptr<Database>(new Database(path, std::move(writer)));
}

Database::~Database() { std::ignore = close(); }

// A thread that holds the turn and asks again waits forever, so work running inside
// Database::write must not call write() or close().
void WriteTurns::lock(WriteKind kind) {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = nextTicket_++;
    (kind == WriteKind::Quick ? quick_ : bulk_).push_back(ticket);
    // With no holder nobody else is waiting, since unlock() hands on whenever a ticket is queued;
    // this call therefore picks the ticket just added and the wait below ends at once.
    if (!holder_) handOn();
    turn_.wait(guard, [&] { return holder_ == ticket; });
}

void WriteTurns::unlock() {
    std::lock_guard guard(mutex_);
    holder_.reset();
    handOn();
}

// Quick writes go first until eight in a row have passed a waiting bulk write: the count climbs
// from 0 to 8, `8 < 8` is false, and the ninth turn goes to the bulk queue and sets the count back
// to 0. With both queues empty the holder stays unset and the next lock() takes the turn directly.
void WriteTurns::handOn() {
    const bool bulkWaits = !bulk_.empty();
    const bool quickFirst = !quick_.empty() && (!bulkWaits || quickInARow_ < quickTurnsBeforeBulk);
    if (!quickFirst && !bulkWaits) return;
    auto& queue = quickFirst ? quick_ : bulk_;
    holder_ = queue.front();
    queue.pop_front();
    quickInARow_ = quickFirst && bulkWaits ? quickInARow_ + 1 : 0;
    // All waiters share one condition variable and only the holder of the chosen ticket may go on;
    // waking a single thread could wake the wrong one.
    turn_.notify_all();
}

void Database::workQueued() {
    {
        std::lock_guard guard(workMutex_);
        ++workQueued_;
    }
    workSignal_.notify_all();
}

std::uint64_t Database::workSeen() {
    std::lock_guard guard(workMutex_);
    return workQueued_;
}

// The counter is compared before sleeping. If the caller saw 4 and work arrived while it was
// looking, the counter is 5 and this returns immediately.
void Database::waitForWork(std::uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock guard(workMutex_);
    workSignal_.wait_for(guard, timeout, [&] { return workQueued_ != seen; });
}

ravix::Expected<Connection> Database::takeReader() {
    {
        std::lock_guard lock(poolMutex_);
        if (closed_) return std::string("the database is closed");
        if (!idleReaders_.empty()) {
            Connection reader = std::move(idleReaders_.back());
            idleReaders_.pop_back();
            return reader;
        }
    }
    // Opened outside the pool lock, so a slow open does not hold up threads that could take an
    // idle reader.
    auto opened = Connection::open(path_, SQLITE_OPEN_READONLY);
    if (!opened) return opened;
    // A reader maps the file rather than copying each page it reads out of the system's cache: a
    // search or summary reads tens of megabytes. (SQLite caps the size at what it was built for.)
    if (auto ran = opened->script("PRAGMA mmap_size = 2147418112;"); !ran) return ran.error();
    return opened;
}

// A reader still out when the database closes is not pooled again; it is closed as the parameter
// is destroyed.
void Database::giveBack(Connection reader) {
    std::lock_guard lock(poolMutex_);
    if (!closed_) idleReaders_.push_back(std::move(reader));
}

ravix::Status Database::close() {
    WriteTurn turn(writeTurns_, WriteKind::Quick);
    {
        std::lock_guard poolLock(poolMutex_);
        // A second call, such as the destructor's after an explicit close(), ends here with
        // success.
        if (closed_) return {};
        closed_ = true;
        idleReaders_.clear();
    }
    // A checkpoint that fails leaves the log beside the file; SQLite replays it on the next open.
    if (!inMemory()) std::ignore = writer_.script("PRAGMA wal_checkpoint(TRUNCATE);");
    return writer_.close();
}

}  // namespace local
