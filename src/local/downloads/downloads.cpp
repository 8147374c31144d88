#include "local/downloads/downloads.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <unordered_set>

#include "local/records/record.h"
#include "local/search/search.h"
#include "local/storage/unit_lookups.h"
#include "local/storage/tokens.h"

namespace local {

namespace fs = std::filesystem;

namespace {

// Records read per page while a task runs; its progress is saved after each page.
constexpr std::int64_t pageRecords = 1000;

// The folder, inside the download directory, that holds task files and nothing else. The download
// directory itself may hold anything (even the database): only this folder is ever cleaned.
constexpr const char* taskFolder = "ravix-local-tasks";

// True for the name of a task file: "task-", 12 lower-case hexadecimal digits, and the ending of
// a JSON, CSV or part file. Nothing else is ever moved or removed.
bool isTaskFileName(std::string_view name) {
    constexpr std::string_view prefix = "task-";
    constexpr std::size_t digits = 12;
    if (name.substr(0, prefix.size()) != prefix || name.size() < prefix.size() + digits) return false;
    for (char c : name.substr(prefix.size(), digits)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    auto ending = name.substr(prefix.size() + digits);
    return ending == ".json" || ending == ".csv" || ending == ".part";
}

// A task's failure message is shown to clients, so it names no path on the server.
constexpr std::string_view taskFileUnwritable = "cannot write the task file";

std::string taskCodeOf(std::string_view fileName) { return std::string(fileName.substr(0, fileName.find('.'))); }

// The statement that reads tasks, each column named as readTask reads it; a condition follows.
#define TASK_SELECT                                                                                  \
    "SELECT t.id AS id, t.code AS code, u.code AS unit_code, t.from_time AS from_time,"             \
    " t.to_time AS to_time, t.query AS query, t.format AS format, t.reverse AS reverse,"           \
    " t.log_limit AS log_limit, t.arrival AS arrival, t.status AS status, t.progress AS progress," \
    " t.record_count AS record_count, t.file_bytes AS file_bytes, t.message AS message,"           \
    " t.created_at AS created_at, t.finished_at AS finished_at"                                    \
    " FROM download_tasks t JOIN units u ON u.id = t.unit_id JOIN projects p ON p.id = u.project_id"

DownloadTask readTask(const Row& row) {
    DownloadTask task;
    task.id = row.integer("id");
    task.code = row.text("code");
    task.unitCode = row.text("unit_code");
    task.from = row.integer("from_time");
    task.to = row.integer("to_time");
    task.query = row.text("query");
    task.format = row.text("format");
    task.reverse = row.integer("reverse") != 0;
    task.logLimit = row.integer("log_limit");
    task.arrival = row.integer("arrival");
    task.status = row.text("status");
    task.progress = row.integer("progress");
    task.recordCount = row.integer("record_count");
    task.fileBytes = row.integer("file_bytes");
    task.message = row.text("message");
    task.createdAt = row.integer("created_at");
    task.finishedAt = row.integer("finished_at");
    return task;
}

Failure taskNotFound(std::string_view code) {
    return notFound("TaskNotFound", "no download task has the code \"" + std::string(code) + "\"");
}

Result<DownloadTask> findTask(Connection& c, std::string_view sql, std::initializer_list<SqlValue> values,
                              std::string_view code) {
    std::optional<DownloadTask> found;
    if (auto ran = c.run(sql, values, [&](const Row& row) { found = readTask(row); }); !ran) {
        return storageFailure(ran.error());
    }
    if (!found) return taskNotFound(code);
    return std::move(*found);
}

Result<DownloadTask> taskInScope(Connection& c, Scope scope, std::string_view code) {
    return findTask(c, TASK_SELECT " WHERE p.tenant = ?1 AND p.region = ?2 AND t.code = ?3",
                    {scope.tenant, scope.region, code}, code);
}

Result<DownloadTask> taskAnywhere(Connection& c, std::string_view code) {
    return findTask(c, TASK_SELECT " WHERE t.code = ?1", {code}, code);
}

// A CSV cell: quoted when it holds a comma, a quote or a line break, inner quotes doubled.
std::string csvCell(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    return out + "\"";
}

// A member as a CSV cell: a text as it is, absent or null empty, anything else as compact JSON.
std::string csvValue(const nlohmann::ordered_json* value) {
    if (!value || value->is_null()) return "";
    if (value->is_string()) return csvCell(value->get_ref<const std::string&>());
    return csvCell(value->dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Rewrites a file of JSON lines as CSV: one column per member name, in the order names first occur.
Status writeCsv(const fs::path& lines, const fs::path& csv) {
    std::vector<std::string> columns;
    std::unordered_set<std::string> known;
    std::string line;
    {
        std::ifstream in(lines, std::ios::binary);
        while (std::getline(in, line)) {
            auto record = nlohmann::ordered_json::parse(line, nullptr, false);
            for (const auto& [name, value] : record.items()) {
                if (known.insert(name).second) columns.push_back(name);
            }
        }
        if (in.bad()) return "cannot read " + lines.string();
    }
    std::ifstream in(lines, std::ios::binary);
    std::ofstream out(csv, std::ios::binary | std::ios::trunc);
    std::string row;
    for (const auto& column : columns) {
        if (!row.empty()) row.push_back(',');
        row += csvCell(column);
    }
    out << row << "\r\n";
    while (std::getline(in, line)) {
        auto record = nlohmann::ordered_json::parse(line, nullptr, false);
        row.clear();
        for (std::size_t i = 0; i < columns.size(); ++i) {
            auto it = record.find(columns[i]);
            if (i > 0) row.push_back(',');
            row += csvValue(it == record.end() ? nullptr : &*it);
        }
        out << row << "\r\n";
    }
    out.close();
    if (in.bad() || !out) return std::string(taskFileUnwritable);
    return {};
}

// How far a task has come, in percent below 100: the larger of the records written against those
// asked for and the time covered against its time range.
std::int64_t progressOf(const DownloadTask& task, std::int64_t written, std::int64_t lastKey) {
    double byCount = static_cast<double>(written) / static_cast<double>(task.logLimit);
    double spanMs = static_cast<double>(task.to - task.from) * 1000;
    double reachedMs = static_cast<double>(timeOfKey(lastKey));
    double covered = task.reverse ? static_cast<double>(task.to) * 1000 - reachedMs
                                  : reachedMs - static_cast<double>(task.from) * 1000;
    double fraction = std::max(byCount, spanMs > 0 ? covered / spanMs : 0.0);
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(fraction * 100), 0, 99);
}

std::int64_t systemSeconds() { return nowSeconds(); }

// Stops a task's reads at once when the runner is told to stop.
class StopWhen : public Interruption {
public:
    explicit StopWhen(std::function<bool()> stop) : stop_(std::move(stop)) {}
    Expected<void, Failure> check() override {
        if (!stop_()) return {};
        return busy("ServerStopping", "the server is stopping");
    }

private:
    std::function<bool()> stop_;
};

}  // namespace

Expected<std::unique_ptr<Downloads>> Downloads::open(Database& db, DownloadOptions options) {
    bool ownsDirectory = options.directory.empty();
    std::error_code error;
    if (ownsDirectory) {
        std::string pattern = (fs::temp_directory_path(error) / "ravix-local-downloads-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return "cannot make a temporary directory for download files";
        options.directory = pattern;
    } else if (!fs::is_directory(options.directory, error)) {
        fs::create_directories(options.directory, error);
        if (error) return "cannot make the download directory " + options.directory.string() + ": " + error.message();
        // Task files hold log records: only the owner may look.
        ::chmod(options.directory.c_str(), 0700);
    }
    const fs::path files = options.directory / taskFolder;
    if (!fs::is_directory(files, error)) {
        fs::create_directory(files, error);
        if (error) return "cannot make the folder " + files.string() + " for download files: " + error.message();
        ::chmod(files.c_str(), 0700);
    }
    std::unique_ptr<Downloads> downloads(new Downloads(db, std::move(options), ownsDirectory));
    downloads->adoptEarlierFiles();
    auto requeued = db.write([](Connection& c) -> Result<bool> {
        if (auto ran = c.run("UPDATE download_tasks SET status = 'queued', progress = 0, record_count = 0"
                             " WHERE status = 'running'"); !ran) {
            return storageFailure(ran.error());
        }
        return true;
    });
    if (!requeued) return "cannot read the download tasks: " + requeued.error().message;
    downloads->removeOrphanFiles();
    downloads->runner_ = std::thread([raw = downloads.get()] { raw->runQueue(); });
    return downloads;
}

Downloads::Downloads(Database& db, DownloadOptions options, bool ownsDirectory)
    : db_(db), store_(db), options_(std::move(options)), files_(options_.directory / taskFolder),
      ownsDirectory_(ownsDirectory) {}

Downloads::~Downloads() {
    stop();
    if (ownsDirectory_) {
        std::error_code ignored;
        fs::remove_all(options_.directory, ignored);
    }
}

void Downloads::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (runner_.joinable()) runner_.join();
}

bool Downloads::stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
}

std::int64_t Downloads::now() const { return options_.clock ? options_.clock() : systemSeconds(); }

fs::path Downloads::fileOf(const DownloadTask& task) const {
    return files_ / (task.code + "." + task.format);
}

fs::path Downloads::partOf(std::string_view code) const { return files_ / (std::string(code) + ".part"); }

Result<DownloadTask> Downloads::create(Scope scope, const NewDownload& request) {
    auto created = db_.write([&](Connection& c) -> Result<DownloadTask> {
        auto unit = findUnit(c, scope, request.unitCode);
        if (!unit) return std::move(unit.error());
        // A query the unit's index cannot answer is refused now, not when the task runs.
        auto index = readIndex(c, *unit);
        if (!index && index.error().kind != FailureKind::NotFound) return std::move(index.error());
        auto compiled = compileQuery(request.parsedQuery, index ? &*index : nullptr, unit->id, factsOf(c));
        if (!compiled) return std::move(compiled.error());
        auto arrival = latestArrival(c);
        if (!arrival) return storageFailure(arrival.error());
        auto code = unusedCode(c, "download_tasks", "task");
        if (!code) return std::move(code.error());
        if (auto ran = c.run("INSERT INTO download_tasks (code, unit_id, from_time, to_time, query, format,"
                             " reverse, log_limit, arrival, status, created_at)"
                             " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'queued', ?10)",
                             {*code, unit->id, request.from, request.to, request.query, request.format,
                              std::int64_t{request.reverse}, request.logLimit, *arrival,
                              nowSeconds()}); !ran) {
            return storageFailure(ran.error());
        }
        return taskInScope(c, scope, *code);
    });
    if (created) {
        {
            std::lock_guard lock(mutex_);
            ++created_;
        }
        wake_.notify_all();
    }
    return created;
}

Result<DownloadTask> Downloads::task(Scope scope, std::string_view code) {
    return db_.read([&](Connection& c) { return taskInScope(c, scope, code); });
}

Result<Listing<DownloadTask>> Downloads::list(Scope scope, std::string_view unitCode, PageRequest page) {
    return db_.read([&](Connection& c) -> Result<Listing<DownloadTask>> {
        auto unit = findUnit(c, scope, unitCode);
        if (!unit) return std::move(unit.error());
        Listing<DownloadTask> listing;
        auto ran = c.run("SELECT COUNT(*) FROM download_tasks WHERE unit_id = ?1", {unit->id},
                         [&](const Row& row) { listing.total = row.integer(0); });
        if (ran) {
            ran = c.run(TASK_SELECT " WHERE t.unit_id = ?1 ORDER BY t.id LIMIT ?2 OFFSET ?3",
                        {unit->id, page.size, (page.number - 1) * page.size},
                        [&](const Row& row) { listing.items.push_back(readTask(row)); });
        }
        if (!ran) return storageFailure(ran.error());
        return listing;
    });
}

Result<DownloadTask> Downloads::remove(Scope scope, std::string_view code) {
    auto removed = db_.write([&](Connection& c) -> Result<DownloadTask> {
        auto task = taskInScope(c, scope, code);
        if (!task) return task;
        if (auto ran = c.run("DELETE FROM download_tasks WHERE id = ?1", {task->id}); !ran) {
            return storageFailure(ran.error());
        }
        return task;
    });
    if (removed) {
        // A runner writing this task finds its row gone and drops its own partial file.
        std::error_code ignored;
        fs::remove(fileOf(*removed), ignored);
    }
    return removed;
}

Result<DownloadLink> Downloads::link(Scope scope, std::string_view code, std::string_view origin) {
    auto task = this->task(scope, code);
    if (!task) return std::move(task.error());
    if (task->status == "failed") {
        return conflict("TaskNotFinished", "the download task \"" + task->code + "\" failed: " + task->message);
    }
    if (task->status != "finished") {
        return conflict("TaskNotFinished", "the download task \"" + task->code + "\" is " + task->status + " (" +
                                               std::to_string(task->progress) + "%); ask again when it is finished");
    }
    auto secret = store_.secret();
    if (!secret) return std::move(secret.error());
    std::int64_t expires = now() + options_.linkLifetime.count();
    return DownloadLink{std::string(origin) + std::string(downloadLinkPath) + task->code +
                            "?expires=" + std::to_string(expires) + "&signature=" +
                            linkSignature(*secret, task->code, expires),
                        expires};
}

Result<DownloadFile> Downloads::openLink(std::string_view path, const orla::QueryPairs& query) {
    std::string_view code = path.substr(std::min(path.size(), downloadLinkPath.size()));
    std::optional<std::string> expiresText, signature;
    for (const auto& [key, value] : query) {
        if (key == "expires") expiresText = value;
        if (key == "signature") signature = value;
    }
    std::int64_t expires = 0;
    if (code.empty() || !expiresText || !signature || expiresText->empty() ||
        expiresText->find_first_not_of("0123456789") != std::string::npos || expiresText->size() > 18) {
        return invalid("MalformedLink", "a download link reads /downloads/TASK?expires=SECONDS&signature=...");
    }
    expires = std::stoll(*expiresText);
    auto secret = store_.secret();
    if (!secret) return std::move(secret.error());
    if (!linkSignatureMatches(*secret, code, expires, *signature)) {
        return forbidden("InvalidLinkSignature",
                       "the link's signature does not match: it was altered or made by another server");
    }
    if (now() > expires) {
        return forbidden("LinkExpired",
                       "the link expired at " + isoTime(expires) + "; ask getSignUrl for a new one");
    }
    auto task = db_.read([&](Connection& c) { return taskAnywhere(c, code); });
    if (!task) return std::move(task.error());
    fs::path file = fileOf(*task);
    std::shared_ptr<std::FILE> opened(std::fopen(file.c_str(), "rb"), [](std::FILE* f) {
        if (f) std::fclose(f);
    });
    struct stat info {};
    if (!opened || ::fstat(::fileno(opened.get()), &info) != 0) return taskNotFound(code);
    bool csv = task->format == "csv";
    return DownloadFile{opened, static_cast<std::uint64_t>(info.st_size),
                        csv ? "text/csv; charset=utf-8" : "application/x-ndjson", file.filename().string()};
}

bool Downloads::knowsTask(const std::string& code) {
    auto known = db_.read([&](Connection& c) { return taskAnywhere(c, code); });
    return known || known.error().kind != FailureKind::NotFound;
}

void Downloads::removeOrphanFiles() {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(files_, error)) {
        std::string name = entry.path().filename().string();
        if (!isTaskFileName(name) || knowsTask(taskCodeOf(name))) continue;
        std::error_code ignored;
        fs::remove(entry.path(), ignored);
    }
}

void Downloads::adoptEarlierFiles() {
    // Task files used to lie in the download directory itself; those of known tasks move into the
    // task folder, and every other file there stays where it is, untouched.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(options_.directory, error)) {
        std::string name = entry.path().filename().string();
        if (!isTaskFileName(name) || !entry.is_regular_file(error) || !knowsTask(taskCodeOf(name))) continue;
        std::error_code ignored;
        fs::rename(entry.path(), files_ / name, ignored);
    }
}

void Downloads::runQueue() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        std::uint64_t seen = created_;
        lock.unlock();
        auto claimed = db_.write([](Connection& c) -> Result<std::optional<DownloadTask>> {
            std::optional<std::string> code;
            if (auto ran = c.run("SELECT code FROM download_tasks WHERE status = 'queued' ORDER BY id LIMIT 1", {},
                                 [&](const Row& row) { code = row.text(0); }); !ran) {
                return storageFailure(ran.error());
            }
            if (!code) return std::optional<DownloadTask>();
            if (auto ran = c.run("UPDATE download_tasks SET status = 'running' WHERE code = ?1", {*code}); !ran) {
                return storageFailure(ran.error());
            }
            auto task = taskAnywhere(c, *code);
            if (!task) return std::move(task.error());
            return std::optional<DownloadTask>(std::move(*task));
        });
        bool worked = claimed && *claimed;
        if (worked) perform(**claimed);
        lock.lock();
        if (!worked) wake_.wait(lock, [&] { return stopping_ || created_ != seen; });
    }
}

bool Downloads::updateTask(std::string_view sql, std::initializer_list<SqlValue> values) {
    auto changed = db_.write([&](Connection& c) -> Result<bool> {
        if (auto ran = c.run(sql, values); !ran) return storageFailure(ran.error());
        return c.changes() > 0;
    });
    return changed && *changed;
}

void Downloads::fail(const DownloadTask& task, const std::string& message) {
    std::error_code ignored;
    fs::remove(partOf(task.code), ignored);
    updateTask("UPDATE download_tasks SET status = 'failed', message = ?2, finished_at = ?3 WHERE code = ?1",
               {task.code, message, nowSeconds()});
}

Downloads::Pages Downloads::writePages(const DownloadTask& task, const QueryNode* query, std::ostream& out) {
    LogSearch search{task.from, task.to, query, task.reverse, 0, task.arrival, std::nullopt};
    StopWhen stopWatch([this] { return stopping(); });
    Pages pages;
    for (;;) {
        if (stopping()) return {Pages::End::Stopped, pages.written, {}};
        search.limit = std::min(pageRecords, task.logLimit - pages.written);
        auto page = db_.read(
            [&](Connection& c) -> Result<LogPage> {
                auto unit = findUnitAnywhere(c, task.unitCode);
                if (!unit) return std::move(unit.error());
                return searchRecords(c, *unit, search);
            },
            &stopWatch);
        if (!page && stopping()) return {Pages::End::Stopped, pages.written, {}};
        // The unit went, and its tasks with it.
        if (!page && page.error().kind == FailureKind::NotFound) return {Pages::End::Gone, pages.written, {}};
        if (!page) return {Pages::End::Failed, pages.written, page.error().message};
        for (const auto& record : page->records) out << record << '\n';
        pages.written += static_cast<std::int64_t>(page->records.size());
        if (!page->lastKey || pages.written >= task.logLimit) return pages;
        search.afterKey = page->lastKey;
        // Saving the progress also asks whether the task still exists: a deleted task stops.
        if (!updateTask("UPDATE download_tasks SET record_count = ?2, progress = ?3 WHERE code = ?1",
                        {task.code, pages.written, progressOf(task, pages.written, *page->lastKey)})) {
            return {Pages::End::Gone, pages.written, {}};
        }
    }
}

void Downloads::finish(const DownloadTask& task, std::int64_t written) {
    const fs::path part = partOf(task.code);
    const fs::path file = fileOf(task);
    std::error_code ignored;
    if (task.format == "csv") {
        if (auto done = writeCsv(part, file); !done) return fail(task, done.error());
        fs::remove(part, ignored);
    } else {
        std::error_code renamed;
        fs::rename(part, file, renamed);
        if (renamed) return fail(task, std::string(taskFileUnwritable) + ": " + renamed.message());
    }
    auto bytes = static_cast<std::int64_t>(fs::file_size(file, ignored));
    if (!updateTask("UPDATE download_tasks SET status = 'finished', progress = 100, record_count = ?2,"
                    " file_bytes = ?3, finished_at = ?4 WHERE code = ?1",
                    {task.code, written, bytes, nowSeconds()})) {
        fs::remove(file, ignored);  // deleted meanwhile
    }
}

void Downloads::perform(const DownloadTask& task) {
    const fs::path part = partOf(task.code);
    auto query = parseQueryParameter(task.query);
    if (!query) return fail(task, query.error().message);
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) return fail(task, std::string(taskFileUnwritable));
    auto pages = writePages(task, *query ? &**query : nullptr, out);
    out.close();
    std::error_code ignored;
    switch (pages.end) {
        case Pages::End::Written:
            if (!out) return fail(task, std::string(taskFileUnwritable));
            return finish(task, pages.written);
        case Pages::End::Stopped:
            // Back to the queue: it runs again from the start at the next start of the server.
            fs::remove(part, ignored);
            updateTask("UPDATE download_tasks SET status = 'queued', progress = 0, record_count = 0 WHERE code = ?1",
                       {task.code});
            return;
        case Pages::End::Gone:
            fs::remove(part, ignored);
            return;
        case Pages::End::Failed:
            return fail(task, pages.message);
    }
}

}  // namespace local
