// What clients ask of download tasks: making, reading, listing and deleting them, and the signed
// links that serve their files.

#include <sys/stat.h>

#include <algorithm>

#include "local/downloads/downloads.h"
#include "local/downloads/task_rows.h"
#include "local/records/record.h"
#include "local/search/search.h"
#include "local/storage/tokens.h"
#include "local/storage/unit_lookups.h"

namespace local {

namespace fs = std::filesystem;

namespace {

// Seconds a client refused for its tasks under way is told to wait before it asks again.
constexpr std::int64_t retryAfterTasks = 10;

Failure tooManyTasks(std::int64_t limit) {
    return tooMany("TooManyDownloadTasks",
                   "the tenant already has " + std::to_string(limit) +
                       " download tasks queued or running, the most --max-downloads allows; ask again when"
                       " one is finished, or delete one",
                   retryAfterTasks, {{"maxTasks", limit}, {"retryAfter", retryAfterTasks}});
}

// `keptUntil` is the file's last second under the current --file-lifetime; a file removed earlier
// says when it went.
Failure fileExpired(const DownloadTask& task, std::int64_t keptUntil) {
    // A nonzero expiredAt is the recorded removal time and wins over the computed end.
    std::int64_t at = task.expiredAt != 0 ? task.expiredAt : keptUntil;
    return gone("DownloadExpired", "the file of the download task \"" + task.code + "\" expired at " + isoTime(at) +
                                       " (--file-lifetime) and was removed; make a new task");
}

}  // namespace

// The quota is checked first, outside the transaction; the unit, the query and the tenant's limit
// are then checked in the same write that inserts the row, so a refusal leaves nothing queued.
Result<DownloadTask> Downloads::create(Scope scope, const NewDownload& request) {
    // Files only grow while a task runs, and each task stops short of the quota: a create only has
    // to see that room is left.
    if (std::int64_t used = bytesOfFiles(); used >= options_.quotaBytes) {
        return noSpace("DownloadSpaceExhausted", "the download files take " + std::to_string(used) +
                                                     " bytes, all that " + quotaText() +
                                                     " allows; delete finished tasks or wait until their files expire",
                       0, {{"usedBytes", used}, {"quotaBytes", options_.quotaBytes}});
    }
    auto created = db_.write([&](Connection& c) -> Result<DownloadTask> {
        auto unit = findUnit(c, scope, request.unitCode);
        if (!unit) return std::move(unit.error());
        // A query the unit's index cannot answer is refused now, not when the task runs.
        auto index = readIndex(c, *unit);
        // A unit without an index is no error here: compileQuery then gets a null index and
        // decides what it can accept. Other failures end the create.
        if (!index && index.error().kind != FailureKind::NotFound) return std::move(index.error());
        // Only the success of the compilation matters. The row stores the query's text, which the
        // runner parses again when it performs the task.
        auto compiled = compileQuery(request.parsedQuery, index ? &*index : nullptr, unit->id, factsOf(c));
        if (!compiled) return std::move(compiled.error());
        // Counted in the transaction that adds the task, so that creates at once cannot pass it.
        auto underWay = tasksUnderWay(c, scope.tenant);
        if (!underWay) return std::move(underWay.error());
        if (*underWay >= options_.maxTasksPerTenant) return tooManyTasks(options_.maxTasksPerTenant);
        // Stored with the row and passed to the search of every page, so that all pages work with
        // the same mark however late the task runs.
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
        // Read back inside the transaction, so the caller gets the row as stored, before the
        // runner can claim it.
        return taskInScope(c, scope, *code);
    });
    // The runner is woken only after the write has succeeded, so that it finds the new row when it
    // looks.
    if (created) {
        {
            // runQueue compares created_ with the value it saw before looking for work. If it saw
            // 4, found nothing and a create makes it 5 before the wait begins, the wait ends at
            // once; a bare notify would be lost and the task would sit until the next sweep.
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
        // tasksOfUnit gets only the unit's id, so this lookup is what holds the listing to the
        // caller's scope.
        auto unit = findUnit(c, scope, unitCode);
        if (!unit) return std::move(unit.error());
        return tasksOfUnit(c, unit->id, page);
    });
}

// The row goes before the file, so a failed delete leaves both in place. If the runner is just
// finishing the task, its final update changes no row and it removes the finished file itself.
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
        // The error is ignored because a task that has not finished may have no file yet.
        fs::remove(fileOf(*removed), ignored);
    }
    return removed;
}

// Only a finished task whose file is still within its lifetime gets a link; a failed one reports
// its message, and one queued or running its progress.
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
    const std::int64_t keptUntil = this->keptUntil(*task);
    if (task->expiredAt != 0 || now() > keptUntil) return fileExpired(*task, keptUntil);
    auto secret = store_.secret();
    if (!secret) return std::move(secret.error());
    // A link never outlives the file it serves.
    std::int64_t expires = std::min(now() + options_.linkLifetime.count(), keptUntil);
    // The signature covers the task code and the expiry, so changing either in the address breaks
    // the match in openLink. With now at 1000, a link lifetime of 600 and a file kept until 1200,
    // the link carries expires=1200, not 1600.
    return DownloadLink{std::string(origin) + std::string(downloadLinkPath) + task->code +
                            "?expires=" + std::to_string(expires) + "&signature=" +
                            linkSignature(*secret, task->code, expires),
                        expires};
}

// No scope is passed: the signature stands in for it. The checks run from the link's form to its
// signature, its expiry and only then the task, so the task is looked up only for a link that
// matched.
Result<DownloadFile> Downloads::openLink(std::string_view path, const orla::QueryPairs& query) {
    // The min keeps substr from throwing on a path shorter than the prefix; the code is then empty
    // and the link malformed. The prefix itself is not compared here, so the caller must have
    // matched it.
    std::string_view code = path.substr(std::min(path.size(), downloadLinkPath.size()));
    std::optional<std::string> expiresText, signature;
    // When a key is repeated, its last value counts.
    for (const auto& [key, value] : query) {
        if (key == "expires") expiresText = value;
        if (key == "signature") signature = value;
    }
    std::int64_t expires = 0;
    if (code.empty() || !expiresText || !signature || expiresText->empty() ||
        expiresText->find_first_not_of("0123456789") != std::string::npos || expiresText->size() > 18) {
        return invalid("MalformedLink", "a download link reads /downloads/TASK?expires=SECONDS&signature=...");
    }
    // The text is now 1 to 18 digits, at most 999999999999999999, which fits 64 bits, so stoll
    // cannot throw.
    expires = std::stoll(*expiresText);
    auto secret = store_.secret();
    if (!secret) return std::move(secret.error());
    if (!linkSignatureMatches(*secret, code, expires, *signature)) {
        return forbidden("InvalidLinkSignature",
                       "the link's signature does not match: it was altered or made by another server");
    }
    // The last second still counts: a link with expires=1200 works at 1200 and is refused at 1201.
    if (now() > expires) {
        return forbidden("LinkExpired",
                       "the link expired at " + isoTime(expires) + "; ask getSignUrl for a new one");
    }
    auto task = db_.read([&](Connection& c) { return taskAnywhere(c, code); });
    if (!task) return std::move(task.error());
    // Only a link made before a shorter --file-lifetime took effect gets this far.
    if (task->expiredAt != 0 || now() > keptUntil(*task)) return fileExpired(*task, keptUntil(*task));
    fs::path file = fileOf(*task);
    // A shared_ptr built from a null pointer still runs its deleter, hence the test before fclose.
    std::shared_ptr<std::FILE> opened(std::fopen(file.c_str(), "rb"), [](std::FILE* f) {
        if (f) std::fclose(f);
    });
    struct stat info {};
    // The size is taken from the open handle, not the path, so it belongs to the very file being
    // served. A file that cannot be opened is answered as a task not found.
    if (!opened || ::fstat(::fileno(opened.get()), &info) != 0) return taskNotFound(code);
    bool csv = task->format == "csv";
    return DownloadFile{opened, static_cast<std::uint64_t>(info.st_size),
                        csv ? "text/csv; charset=utf-8" : "application/x-ndjson", file.filename().string()};
}

}  // namespace local
