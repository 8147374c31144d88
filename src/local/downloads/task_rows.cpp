/*
 * Reads download tasks from the database over a connection the caller already holds. The queries
 * that return tasks share one SELECT, joined from task to unit to project, and add their own
 * condition, so a single row reader serves them all. A lookup by code turns a missing row into a
 * TaskNotFound failure, while the list queries answer with an empty list. A list or count whose
 * statement fails comes back as a storage failure.
 */
#include "local/downloads/task_rows.h"


namespace local {

namespace {

// The statement that reads tasks, each column named as readTask reads it; a condition follows.
#define TASK_SELECT                                                                                  \
    "SELECT t.id AS id, t.code AS code, u.code AS unit_code, t.from_time AS from_time,"             \
    " t.to_time AS to_time, t.query AS query, t.format AS format, t.reverse AS reverse,"           \
    " t.log_limit AS log_limit, t.arrival AS arrival, t.status AS status, t.progress AS progress," \
    " t.record_count AS record_count, t.file_bytes AS file_bytes, t.message AS message,"           \
    " t.created_at AS created_at, t.finished_at AS finished_at, t.expired_at AS expired_at"         \
    " FROM download_tasks t JOIN units u ON u.id = t.unit_id JOIN projects p ON p.id = u.project_id"

// Columns are found by the aliases TASK_SELECT gives them, so their order is free, but an alias
// renamed there must be renamed here too.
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
    task.expiredAt = row.integer("expired_at");
    return task;
}

// The code must also be among `values` for the condition to use it; the separate `code` goes into
// the failure's text.
Result<DownloadTask> findTask(Connection& c, std::string_view sql, std::initializer_list<SqlValue> values,
                              std::string_view code) {
    return findOne(c, sql, values, readTask, [&] { return taskNotFound(code); });
}

}  // namespace

Failure taskNotFound(std::string_view code) {
    return notFound("TaskNotFound", "no download task has the code \"" + std::string(code) + "\"");
}

// A task of another tenant or region gets the same failure as a code that does not exist.
Result<DownloadTask> taskInScope(Connection& c, Scope scope, std::string_view code) {
    return findTask(c, TASK_SELECT " WHERE p.tenant = ?1 AND p.region = ?2 AND t.code = ?3",
                    {scope.tenant, scope.region, code}, code);
}

Result<DownloadTask> taskAnywhere(Connection& c, std::string_view code) {
    return findTask(c, TASK_SELECT " WHERE t.code = ?1", {code}, code);
}

// A task row holds just its unit, so the tenant is reached through the unit's project. An
// aggregate yields a row even when nothing matches, which gives 0.
Result<std::int64_t> tasksUnderWay(Connection& c, std::string_view tenant) {
    std::int64_t count = 0;
    auto ran = c.run("SELECT count(*) FROM download_tasks t JOIN units u ON u.id = t.unit_id"
                     " JOIN projects p ON p.id = u.project_id"
                     " WHERE t.status IN ('queued', 'running') AND p.tenant = ?1",
                     {tenant}, [&](const Row& row) { count = row.integer(0); });
    if (!ran) return storageFailure(ran.error());
    return count;
}

Result<std::vector<DownloadTask>> tasksFinishedBefore(Connection& c, std::int64_t cutoff) {
    std::vector<DownloadTask> tasks;
    // A set expired_at takes a task out of later sweeps. The comparison is strict: with a cutoff
    // of 5000, a task finished at 4999 is due and one finished at 5000 is kept.
    auto ran = c.run(TASK_SELECT " WHERE t.status = 'finished' AND t.expired_at = 0 AND t.finished_at < ?1"
                                 " ORDER BY t.id",
                     {cutoff}, [&](const Row& row) { tasks.push_back(readTask(row)); });
    if (!ran) return storageFailure(ran.error());
    return tasks;
}

Result<Listing<DownloadTask>> tasksOfUnit(Connection& c, std::int64_t unitId, PageRequest page) {
    Listing<DownloadTask> listing;
    auto ran = c.run("SELECT COUNT(*) FROM download_tasks WHERE unit_id = ?1", {unitId},
                     [&](const Row& row) { listing.total = row.integer(0); });
    // The page is read only if the count worked, so the one check below covers both statements.
    // Page numbers start at 1: page 3 of size 20 skips 40 rows.
    if (ran) {
        ran = c.run(TASK_SELECT " WHERE t.unit_id = ?1 ORDER BY t.id LIMIT ?2 OFFSET ?3",
                    {unitId, page.size, (page.number - 1) * page.size},
                    [&](const Row& row) { listing.items.push_back(readTask(row)); });
    }
    if (!ran) return storageFailure(ran.error());
    return listing;
}

}  // namespace local
