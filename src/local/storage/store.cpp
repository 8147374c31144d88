// What the parts of Store share: reading rows of projects and units, the project lookups, index
// settings, resource codes and the clock. The unit lookups are in unit_lookups.cpp.

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>

#include "local/storage/background_work.h"
#include "local/storage/record_store.h"
#include "local/storage/store.h"
#include "local/storage/lookups.h"

namespace local {

namespace detail {

Project readProject(const Row& row) {
    Project project;
    project.id = row.integer("id");
    project.code = row.text("code");
    project.name = row.text("name");
    project.aliasName = row.text("alias_name");
    project.description = row.text("description");
    project.unitCount = row.integer("unit_count");
    project.createdAt = row.integer("created_at");
    project.updatedAt = row.integer("updated_at");
    return project;
}

Unit readUnit(const Row& row) {
    Unit unit;
    unit.id = row.integer("id");
    unit.code = row.text("code");
    unit.projectCode = row.text("project_code");
    unit.name = row.text("name");
    unit.aliasName = row.text("alias_name");
    unit.description = row.text("description");
    unit.ttlDays = row.integer("ttl_days");
    unit.createdAt = row.integer("created_at");
    unit.updatedAt = row.integer("updated_at");
    // Tags are written by this program only, as a JSON object; anything else reads as none.
    unit.tags = Json::parse(row.text("tags"), nullptr, false);
    if (!unit.tags.is_object()) unit.tags = Json::object();
    return unit;
}

Failure projectNotFound(std::string_view code) {
    return notFound("ProjectNotFound", "no log project has the code \"" + std::string(code) + "\"");
}

Failure unitNotFound(std::string_view code) {
    return notFound("UnitNotFound", "no log unit has the code \"" + std::string(code) + "\"");
}

Failure indexNotFound(std::string_view unitCode) {
    return notFound("IndexNotFound", "the log unit \"" + std::string(unitCode) + "\" has no index");
}

std::int64_t limitOf(PageRequest page) { return page.size > 0 ? page.size : -1; }
std::int64_t offsetOf(PageRequest page) { return page.size > 0 ? (page.number - 1) * page.size : 0; }

Result<Project> findProject(Connection& c, Scope scope, std::string_view code) {
    return findOne(c, PROJECT_SELECT " AND p.code = ?3", {scope.tenant, scope.region, code}, readProject,
                   [&] { return projectNotFound(code); });
}

Result<Project> findProjectByName(Connection& c, Scope scope, std::string_view name) {
    return findOne(c, PROJECT_SELECT " AND p.name = ?3", {scope.tenant, scope.region, name}, readProject, [&] {
        return notFound("ProjectNotFound", "no log project is named \"" + std::string(name) + "\"");
    });
}

Result<std::vector<Project>> projectsWhere(Connection& c, Scope scope, const char* sql,
                                           const std::vector<std::string>& keys) {
    Json list = keys;
    std::string listText = list.dump();
    std::vector<Project> projects;
    if (auto ran = c.run(sql, {scope.tenant, scope.region, std::string_view(listText)},
                         [&](const Row& row) { projects.push_back(readProject(row)); }); !ran) {
        return storageFailure(ran.error());
    }
    return projects;
}

ravix::Status writeFields(Connection& c, std::int64_t unitId, const std::vector<IndexedField>& fields) {
    if (auto ran = c.run("DELETE FROM index_fields WHERE unit_id = ?1", {unitId}); !ran) return ran.error();
    std::int64_t order = 0;
    for (const auto& field : fields) {
        if (auto ran = c.run("INSERT INTO index_fields (unit_id, position, field_name, data_type, list_order)"
                             " VALUES (?1, ?2, ?3, ?4, ?5)",
                             {unitId, field.slot, field.fieldName, field.dataType, order++}); !ran) {
            return ran.error();
        }
    }
    return {};
}

namespace {

// The fields of an index as written: a field the old index had with the same name and data type
// keeps its number and its values, any other gets a fresh number and its values are written in
// the background; the old fields left out lose theirs, in the background too.
ravix::Status placeFields(Connection& c, Scope scope, const Unit& unit, const std::vector<IndexedField>& old,
                   std::vector<IndexedField>& fields) {
    auto next = nextFieldSlot(c, unit.id);
    if (!next) return next.error();
    std::vector<bool> kept(old.size(), false);
    std::vector<const IndexedField*> added;
    for (auto& field : fields) {
        auto same = std::find_if(old.begin(), old.end(), [&](const IndexedField& was) {
            return was.fieldName == field.fieldName && was.dataType == field.dataType;
        });
        if (same != old.end()) {
            field.slot = same->slot;
            kept[static_cast<std::size_t>(same - old.begin())] = true;
        } else {
            field.slot = (*next)++;
            added.push_back(&field);
        }
    }
    ravix::Status queued;
    for (std::size_t at = 0; queued && at < old.size(); ++at) {
        if (!kept[at]) queued = queueFieldDrop(c, scope, unit, old[at]);
    }
    if (queued) queued = writeFields(c, unit.id, fields);
    for (auto field = added.begin(); queued && field != added.end(); ++field) {
        queued = queueFieldFill(c, scope, unit, **field);
    }
    return queued;
}

}  // namespace

// Writes a unit's index; `mustExist` tells an update (needs one) from a create (refuses a second).
Result<UnitIndex> writeIndex(Connection& c, Scope scope, std::string_view projectCode, std::string_view unitCode,
                             bool fullText, const std::vector<IndexedField>& fields, bool mustExist) {
    auto unit = findUnitIn(c, scope, projectCode, unitCode);
    if (!unit) return std::move(unit.error());
    auto existing = readIndex(c, *unit);
    if (existing && !mustExist) {
        return conflict("IndexAlreadyExists", "the log unit \"" + unit->code +
                                                  "\" already has an index; update it instead");
    }
    if (!existing && existing.error().kind != FailureKind::NotFound) return std::move(existing.error());
    if (!existing && mustExist) return indexNotFound(unit->code);
    std::int64_t now = nowSeconds();
    ravix::Status written =
        mustExist ? c.run("UPDATE unit_indexes SET full_text = ?2, updated_at = ?3 WHERE unit_id = ?1",
                          {unit->id, std::int64_t{fullText}, now})
                  : c.run("INSERT INTO unit_indexes (unit_id, full_text, created_at, updated_at)"
                          " VALUES (?1, ?2, ?3, ?3)",
                          {unit->id, std::int64_t{fullText}, now});
    std::vector<IndexedField> placed = fields;
    if (written) written = placeFields(c, scope, *unit, existing ? existing->fields : std::vector<IndexedField>{}, placed);
    // A small unit's values are all written before the answer.
    if (written) written = runUnitWork(c, unit->id, inlineStep);
    if (!written) return storageFailure(written.error());
    return readIndex(c, *unit);
}

}  // namespace detail

// A code not yet used in `table`: random codes collide only by a rare accident, retried here.
Result<std::string> unusedCode(Connection& c, std::string_view table, std::string_view prefix) {
    std::string sql = "SELECT 1 FROM " + std::string(table) + " WHERE code = ?1";
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::string code = newCode(prefix);
        bool taken = false;
        if (auto ran = c.run(sql, {code}, [&](const Row&) { taken = true; }); !ran) return storageFailure(ran.error());
        if (!taken) return code;
    }
    return internalFailure("no unused code could be drawn");
}

std::string newCode(std::string_view prefix) {
    unsigned char bytes[6];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // Codes need to be unique, not secret: the clock is an acceptable fallback.
        auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
        for (auto& byte : bytes) {
            byte = static_cast<unsigned char>(ticks);
            ticks >>= 8;
        }
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string code(prefix);
    code.push_back('-');
    for (unsigned char byte : bytes) {
        code.push_back(digits[byte >> 4]);
        code.push_back(digits[byte & 15]);
    }
    return code;
}

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace local
