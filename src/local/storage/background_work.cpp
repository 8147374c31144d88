#include "local/storage/background_work.h"

#include <algorithm>

#include "local/storage/record_steps.h"
#include "local/storage/record_store.h"
#include "local/storage/unit_keys.h"

namespace local {

namespace {

// One row of background_work.
struct WorkRow {
    std::int64_t id = 0;
    std::string kind;
    std::int64_t unitId = 0;
    std::int64_t field = -1;
    std::string fieldName;
    std::int64_t arrival = 0;
    std::int64_t nextKey = 0;
    std::int64_t done = 0;
};

StepBudget budgetOf(StepLimits limits) { return {limits.records, std::chrono::steady_clock::now() + limits.time}; }

ravix::Status insertWork(Connection& c, std::string_view kind, Scope scope, const Unit& unit, std::int64_t field,
                  std::string_view fieldName, std::int64_t arrival) {
    return c.run("INSERT INTO background_work (kind, unit_id, tenant, region, unit_code, field, field_name, arrival,"
                 " created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                 {kind, unit.id, scope.tenant, scope.region, std::string_view(unit.code), field, fieldName, arrival,
                  nowSeconds()});
}

// Pending work, oldest first: of one unit, or of every unit when `unitId` is nullopt.
ravix::Expected<std::vector<WorkRow>> workRows(Connection& c, std::optional<std::int64_t> unitId) {
    std::vector<WorkRow> rows;
    std::string sql = "SELECT id, kind, unit_id, field, field_name, arrival, next_key, done FROM background_work";
    if (unitId) sql += " WHERE unit_id = ?1";
    sql += " ORDER BY id";
    std::vector<SqlValue> values;
    if (unitId) values.emplace_back(*unitId);
    auto ran = c.run(sql, values, [&](const Row& row) {
        rows.push_back({row.integer(0), row.text(1), row.integer(2), row.integer(3), row.text(4), row.integer(5),
                        row.integer(6), row.integer(7)});
    });
    if (!ran) return ran.error();
    return rows;
}

ravix::Status finishWork(Connection& c, const WorkRow& work) {
    if (work.kind == "removeUnit") {
        // Nothing refers to the unit any more: its row goes last, so that its id is not drawn again
        // while records of it remain.
        if (auto ran = c.run("DELETE FROM units WHERE id = ?1", {work.unitId}); !ran) return ran;
    }
    return c.run("DELETE FROM background_work WHERE id = ?1", {work.id});
}

ravix::Status recordProgress(Connection& c, const WorkRow& work, const RecordStep& step) {
    return c.run("UPDATE background_work SET next_key = ?2, done = done + ?3 WHERE id = ?1",
                 {work.id, step.nextKey, step.handled});
}

// A deleted unit: its field values and key lists first, then its records with their full text.
ravix::Expected<bool> stepUnitRemoval(Connection& c, const WorkRow& work, const StepBudget& budget) {
    auto removed = removeFieldValues(c, work.unitId, std::nullopt, budget.records);
    if (!removed) return removed.error();
    if (*removed >= budget.records) return false;
    auto keyLists = removeUnitKeys(c, work.unitId, budget.records - *removed);
    if (!keyLists) return keyLists.error();
    *removed += *keyLists;
    if (*removed >= budget.records) return false;
    auto step = removeUnitRecords(c, work.unitId, work.nextKey, {budget.records - *removed, budget.deadline});
    if (!step) return step.error();
    if (auto saved = recordProgress(c, work, *step); !saved) return saved.error();
    return step->finished;
}

// A field added to an index: the values of the records stored before it.
ravix::Expected<bool> stepFieldFill(Connection& c, const WorkRow& work, const StepBudget& budget) {
    std::optional<IndexedField> field;
    if (auto ran = c.run("SELECT field_name, data_type FROM index_fields WHERE unit_id = ?1 AND position = ?2",
                         {work.unitId, work.field}, [&](const Row& row) {
                             field = IndexedField{row.text(0), row.text(1), work.field, true};
                         }); !ran) {
        return ran.error();
    }
    // The index dropped the field meanwhile: its drop removes what was written.
    if (!field) return true;
    auto step = indexFieldValues(c, work.unitId, *field, work.arrival, work.nextKey, budget);
    if (!step) return step.error();
    if (auto saved = recordProgress(c, work, *step); !saved) return saved.error();
    return step->finished;
}

ravix::Expected<bool> stepFieldDrop(Connection& c, const WorkRow& work, const StepBudget& budget) {
    auto removed = removeFieldValues(c, work.unitId, work.field, budget.records);
    if (!removed) return removed.error();
    if (auto ran = c.run("UPDATE background_work SET done = done + ?2 WHERE id = ?1", {work.id, *removed}); !ran) {
        return ran.error();
    }
    return *removed < budget.records;
}

// One step of a piece of work; finished work leaves the table in the same transaction.
ravix::Status step(Connection& c, const WorkRow& work, const StepBudget& budget) {
    ravix::Expected<bool> finished = work.kind == "removeUnit"   ? stepUnitRemoval(c, work, budget)
                              : work.kind == "indexField" ? stepFieldFill(c, work, budget)
                                                          : stepFieldDrop(c, work, budget);
    if (!finished) return finished.error();
    return *finished ? finishWork(c, work) : ravix::Status{};
}

}  // namespace

ravix::Status queueUnitRemoval(Connection& c, Scope scope, const Unit& unit) {
    // Its download tasks and index go with it at once, as when its row was deleted; work on its
    // fields is overtaken by the removal.
    for (const char* sql : {"DELETE FROM download_tasks WHERE unit_id = ?1", "DELETE FROM unit_indexes WHERE unit_id = ?1",
                            "DELETE FROM background_work WHERE unit_id = ?1",
                            // The hidden project holds it until its records are gone; its code names
                            // it there, as codes are unique and names are not.
                            "UPDATE units SET project_id = (SELECT id FROM projects WHERE tenant = '' AND code = ''),"
                            " name = code WHERE id = ?1"}) {
        if (auto ran = c.run(sql, {unit.id}); !ran) return ran;
    }
    if (auto queued = insertWork(c, "removeUnit", scope, unit, -1, "", 0); !queued) return queued;
    return runUnitWork(c, unit.id, inlineStep);
}

ravix::Status queueFieldFill(Connection& c, Scope scope, const Unit& unit, const IndexedField& field) {
    // Batches stored from now on write the field's values themselves: they arrive later than this.
    // A unit without records has no values to fill in, and its field is whole at once.
    std::int64_t arrival = 0;
    std::int64_t records = 0;
    if (auto ran = c.run("SELECT (SELECT value FROM counters WHERE name = 'arrival'),"
                         " (SELECT record_count FROM units WHERE id = ?1)",
                         {unit.id}, [&](const Row& row) {
                             arrival = row.integer(0);
                             records = row.integer(1);
                         }); !ran) {
        return ran;
    }
    if (records == 0) return {};
    return insertWork(c, "indexField", scope, unit, field.slot, field.fieldName, arrival);
}

ravix::Status queueFieldDrop(Connection& c, Scope scope, const Unit& unit, const IndexedField& field) {
    if (auto ran = c.run("DELETE FROM background_work WHERE unit_id = ?1 AND field = ?2", {unit.id, field.slot});
        !ran) {
        return ran;
    }
    return insertWork(c, "dropField", scope, unit, field.slot, field.fieldName, 0);
}

ravix::Expected<std::int64_t> nextFieldSlot(Connection& c, std::int64_t unitId) {
    std::int64_t next = 0;
    auto ran = c.run("SELECT max(ifnull((SELECT max(position) FROM index_fields WHERE unit_id = ?1), -1),"
                     " ifnull((SELECT max(field) FROM background_work WHERE unit_id = ?1), -1)) + 1",
                     {unitId}, [&](const Row& row) { next = row.integer(0); });
    if (!ran) return ran.error();
    return next;
}

ravix::Status runUnitWork(Connection& c, std::int64_t unitId, StepLimits limits) {
    const StepBudget budget = budgetOf(limits);
    auto rows = workRows(c, unitId);
    if (!rows) return rows.error();
    for (const auto& work : *rows) {
        if (budget.spent(0)) break;
        if (auto done = step(c, work, budget); !done) return done;
    }
    return {};
}

Result<bool> runWorkStep(Database& db, StepLimits limits, bool mayAdd) {
    return db.write([&](Connection& c) -> Result<bool> {
        auto rows = workRows(c, std::nullopt);
        if (!rows) return storageFailure(rows.error());
        auto next = std::find_if(rows->begin(), rows->end(),
                                 [&](const WorkRow& work) { return mayAdd || work.kind != "indexField"; });
        if (next == rows->end()) return false;
        if (auto done = step(c, *next, budgetOf(limits)); !done) return storageFailure(done.error());
        return true;
    }, WriteKind::Bulk);
}

Result<std::vector<WorkItem>> listWork(Connection& c, Scope scope) {
    std::vector<WorkItem> items;
    auto ran = c.run("SELECT kind, unit_code, field_name, done, created_at FROM background_work"
                     " WHERE tenant = ?1 AND region = ?2 ORDER BY id",
                     {scope.tenant, scope.region}, [&](const Row& row) {
                         items.push_back({row.text(0), row.text(1), row.text(2), row.integer(3), row.integer(4)});
                     });
    if (!ran) return storageFailure(ran.error());
    return items;
}

BackgroundWork::BackgroundWork(Database& db, StepLimits limits, std::function<bool()> mayAdd)
    : db_(db), limits_(limits), mayAdd_(std::move(mayAdd)) {
    runner_ = std::thread([this] { run(); });
}

BackgroundWork::~BackgroundWork() { stop(); }

void BackgroundWork::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    db_.workQueued();  // wakes the runner if it waits for work
    if (runner_.joinable()) runner_.join();
}

bool BackgroundWork::stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void BackgroundWork::run() {
    // Waits are bounded, so that work recorded by another process on the same file is found too.
    constexpr auto idleWait = std::chrono::seconds(1);
    while (!stopping()) {
        const std::uint64_t seen = db_.workSeen();
        auto more = runWorkStep(db_, limits_, !mayAdd_ || mayAdd_());
        if (!more) {
            logStorageProblem("background work: " + more.error().message);
            db_.waitForWork(seen, idleWait);
            continue;
        }
        if (!*more) db_.waitForWork(seen, idleWait);
    }
}

}  // namespace local
