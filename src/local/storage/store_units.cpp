// The log units and field indexes side of Store.

#include "local/storage/background_work.h"
#include "local/storage/record_store.h"
#include "local/storage/store.h"
#include "local/storage/lookups.h"

namespace local {

using namespace detail;

// A name has to be free only within its project, so two projects may each have a unit of the same
// name. The check, the choice of a code and the insert share one write, and the unit is then read
// back on the same connection.
Result<Unit> Store::createUnit(Scope scope, std::string_view projectCode, std::string_view name,
                               std::int64_t ttlDays, std::string_view description, const Json& tags) {
    return db_.write([&](Connection& c) -> Result<Unit> {
        auto project = findProject(c, scope, projectCode);
        if (!project) return std::move(project.error());
        std::optional<std::string> existing;
        if (auto ran = c.run("SELECT code FROM units WHERE project_id = ?1 AND name = ?2", {project->id, name},
                             [&](const Row& row) { existing = row.text(0); }); !ran) {
            return storageFailure(ran.error());
        }
        if (existing) {
            return conflict("UnitAlreadyExists", "the log project \"" + project->code +
                                                     "\" already has a log unit named \"" + std::string(name) +
                                                     "\": " + *existing);
        }
        auto code = unusedCode(c, "units", "unit");
        if (!code) return std::move(code.error());
        std::string tagText = tags.dump();
        std::int64_t now = nowSeconds();
        if (auto ran = c.run("INSERT INTO units (project_id, code, name, description, ttl_days, tags, created_at,"
                             " updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
                             {project->id, *code, name, description, ttlDays, tagText, now}); !ran) {
            return storageFailure(ran.error());
        }
        return findUnit(c, scope, *code);
    });
}

Result<Unit> Store::unit(Scope scope, std::string_view code) {
    return db_.read([&](Connection& c) { return findUnit(c, scope, code); });
}

Result<Listing<Unit>> Store::listUnits(Scope scope, std::string_view projectCode, std::string_view nameFilter,
                                       PageRequest page) {
    return db_.read([&](Connection& c) -> Result<Listing<Unit>> {
        // Looking the project up first makes an unknown one a failure instead of an empty listing.
        auto project = findProject(c, scope, projectCode);
        if (!project) return std::move(project.error());
        Listing<Unit> listing;
        auto ran = c.run("SELECT COUNT(*) FROM units WHERE project_id = ?1 AND instr(name, ?2) > 0",
                         {project->id, nameFilter}, [&](const Row& row) { listing.total = row.integer(0); });
        if (ran) {
            // The numbering differs from the count above: UNIT_SELECT takes ?1 and ?2 for the
            // tenant and region, which moves the project to ?3 and the filter to ?4. Both queries
            // must keep the same conditions, or the total would not fit the pages.
            ran = c.run(UNIT_SELECT " AND u.project_id = ?3 AND instr(u.name, ?4) > 0 ORDER BY u.id"
                                    " LIMIT ?5 OFFSET ?6",
                        {scope.tenant, scope.region, project->id, nameFilter, limitOf(page), offsetOf(page)},
                        [&](const Row& row) { listing.items.push_back(readUnit(row)); });
        }
        if (!ran) return storageFailure(ran.error());
        return listing;
    });
}

// Returns a list because a name is unique only within a project. No match is an empty list, not a
// failure.
Result<std::vector<Unit>> Store::unitsNamed(Scope scope, std::string_view name) {
    return db_.read([&](Connection& c) -> Result<std::vector<Unit>> {
        std::vector<Unit> units;
        if (auto ran = c.run(UNIT_SELECT " AND u.name = ?3 ORDER BY u.id", {scope.tenant, scope.region, name},
                             [&](const Row& row) { units.push_back(readUnit(row)); }); !ran) {
            return storageFailure(ran.error());
        }
        return units;
    });
}

Result<Unit> Store::updateUnit(Scope scope, std::string_view projectCode, std::string_view code,
                               const UnitChanges& changes) {
    return db_.write([&](Connection& c) -> Result<Unit> {
        auto unit = findUnitIn(c, scope, projectCode, code);
        // A unit that is not found, or a request that changes nothing, returns here, so updated_at
        // moves only with a real update.
        if (!unit || (!changes.description && !changes.ttlDays && !changes.aliasName)) return unit;
        // An absent change becomes NULL, and coalesce then keeps the stored column. A request with
        // only ttlDays of 30 sets ttl_days to 30 and leaves description and alias_name alone.
        SqlValue description = changes.description ? SqlValue(std::string_view(*changes.description)) : nullptr;
        SqlValue ttl = changes.ttlDays ? SqlValue(*changes.ttlDays) : nullptr;
        SqlValue alias = changes.aliasName ? SqlValue(std::string_view(*changes.aliasName)) : nullptr;
        if (auto ran = c.run("UPDATE units SET description = coalesce(?2, description),"
                             " ttl_days = coalesce(?3, ttl_days), alias_name = coalesce(?4, alias_name),"
                             " updated_at = ?5 WHERE id = ?1",
                             {unit->id, description, ttl, alias, nowSeconds()}); !ran) {
            return storageFailure(ran.error());
        }
        return findUnit(c, scope, code);
    });
}

// The removal is queued by queueUnitRemoval within the write, and the unit is returned as it was
// read before that.
Result<Unit> Store::deleteUnit(Scope scope, std::string_view projectCode, std::string_view code) {
    auto deleted = db_.write([&](Connection& c) -> Result<Unit> {
        auto unit = findUnitIn(c, scope, projectCode, code);
        if (!unit) return unit;
        if (auto queued = queueUnitRemoval(c, scope, *unit); !queued) return storageFailure(queued.error());
        return unit;
    });
    // Called after the write has returned, and only if it succeeded: a failed write has no work to
    // announce.
    if (deleted) db_.workQueued();
    return deleted;
}

// Shares writeIndex with updateIndex; the last argument, false here and true there, is the only
// thing the two pass differently. Both announce work after a successful write.
Result<UnitIndex> Store::createIndex(Scope scope, std::string_view projectCode, std::string_view unitCode,
                                     bool fullText, const std::vector<IndexedField>& fields) {
    auto written = db_.write([&](Connection& c) {
        return writeIndex(c, scope, projectCode, unitCode, fullText, fields, false);
    });
    if (written) db_.workQueued();
    return written;
}

Result<UnitIndex> Store::updateIndex(Scope scope, std::string_view projectCode, std::string_view unitCode,
                                     bool fullText, const std::vector<IndexedField>& fields) {
    auto written = db_.write([&](Connection& c) {
        return writeIndex(c, scope, projectCode, unitCode, fullText, fields, true);
    });
    if (written) db_.workQueued();
    return written;
}

Result<UnitIndex> Store::index(Scope scope, std::string_view projectCode, std::string_view unitCode) {
    return db_.read([&](Connection& c) -> Result<UnitIndex> {
        auto unit = findUnitIn(c, scope, projectCode, unitCode);
        if (!unit) return std::move(unit.error());
        return readIndex(c, *unit);
    });
}

// Removes the index row, queues a drop for each indexed field and runs unit work, all in one
// write. The caller gets the index as it stood before.
Result<UnitIndex> Store::deleteIndex(Scope scope, std::string_view projectCode, std::string_view unitCode) {
    auto deleted = db_.write([&](Connection& c) -> Result<UnitIndex> {
        auto unit = findUnitIn(c, scope, projectCode, unitCode);
        if (!unit) return std::move(unit.error());
        // Has to come before the delete: the field list read here drives the drops below and is
        // also the result. A unit without a readable index ends here with that failure.
        auto index = readIndex(c, *unit);
        if (!index) return index;
        if (auto ran = c.run("DELETE FROM unit_indexes WHERE unit_id = ?1", {unit->id}); !ran) {
            return storageFailure(ran.error());
        }
        ravix::Status dropped;
        // The status is tested before each field, so the first failed drop ends the loop and also
        // skips the unit work after it. The single check at the end covers all these steps.
        for (auto field = index->fields.begin(); dropped && field != index->fields.end(); ++field) {
            dropped = queueFieldDrop(c, scope, *unit, *field);
        }
        // Runs inside the same write, so a failure here fails the whole deletion. Work is still
        // announced after the write.
        if (dropped) dropped = runUnitWork(c, unit->id, inlineStep);
        if (!dropped) return storageFailure(dropped.error());
        return index;
    });
    if (deleted) db_.workQueued();
    return deleted;
}

Result<std::vector<WorkItem>> Store::pendingWork(Scope scope) {
    return db_.read([&](Connection& c) { return listWork(c, scope); });
}

// The unit is found by its code in any project of the scope. One without indexed fields gives 0,
// while an unknown unit is a failure.
Result<std::int64_t> Store::indexedFieldCount(Scope scope, std::string_view unitCode) {
    return db_.read([&](Connection& c) -> Result<std::int64_t> {
        auto unit = findUnit(c, scope, unitCode);
        if (!unit) return std::move(unit.error());
        std::int64_t count = 0;
        if (auto ran = c.run("SELECT COUNT(*) FROM index_fields WHERE unit_id = ?1", {unit->id},
                             [&](const Row& row) { count = row.integer(0); }); !ran) {
            return storageFailure(ran.error());
        }
        return count;
    });
}

}  // namespace local
