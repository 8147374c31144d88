/*
 * Keeps projects, units, their indexes and service instances in SQLite, each project and instance
 * under a tenant and region. The public methods open a read or a write on the database and do
 * their work inside it through helpers that take the connection. Lookups give either a value or a
 * refusal, and creating code reads a 404 refusal as leave to go on. Here a statement's run gives
 * error text when it fails and nothing when it succeeds, so a filled result means failure. Changed
 * rows are mostly read again before they are returned.
 */
#include "local/store.h"

#include <openssl/rand.h>

#include <chrono>

#include "local/records.h"
#include "local/store_internal.h"

namespace local {

namespace {

// Column lists shared by the reading statements; readProject and readUnit follow their order.
#define PROJECT_SELECT                                                                              \
    "SELECT p.id, p.code, p.name, p.alias_name, p.description, p.created_at, p.updated_at,"        \
    " (SELECT COUNT(*) FROM units u WHERE u.project_id = p.id) FROM projects p"                    \
    " WHERE p.tenant = ?1 AND p.region = ?2"
// The text ends inside the WHERE clause, so callers append " AND ..." and number their own
// parameters from ?3. A unit has no tenant or region of its own: both come from its project
// through the join, as does the project code in column 2.
#define UNIT_SELECT                                                                                  \
    "SELECT u.id, u.code, p.code, u.name, u.alias_name, u.description, u.ttl_days, u.tags,"        \
    " u.created_at, u.updated_at FROM units u JOIN projects p ON p.id = u.project_id"              \
    " WHERE p.tenant = ?1 AND p.region = ?2"

// The unit count is selected last, as column 7, but stands before the two times in the
// initializer. A column added to PROJECT_SELECT anywhere but at the end shifts these numbers.
Project readProject(const Row& row) {
    return Project{row.integer(0), row.text(1), row.text(2), row.text(3), row.text(4),
                   row.integer(7), row.integer(5), row.integer(6)};
}

Unit readUnit(const Row& row) {
    // Column 7, the tags, is left out here and filled in below, because it has to be parsed first.
    Unit unit{row.integer(0), row.text(1), row.text(2), row.text(3), row.text(4), row.text(5),
              row.integer(6), Json::object(), row.integer(8), row.integer(9)};
    // Tags are written by this program only, as a JSON object; anything else reads as none.
    unit.tags = Json::parse(row.text(7), nullptr, false);
    // With exceptions turned off, a text that does not parse gives a discarded value, which is no
    // object either, so this one test covers broken JSON and JSON of another kind.
    if (!unit.tags.is_object()) unit.tags = Json::object();
    return unit;
}

Reply projectNotFound(std::string_view code) {
    return notFound("ProjectNotFound", "no log project has the code \"" + std::string(code) + "\"");
}

Reply unitNotFound(std::string_view code) {
    return notFound("UnitNotFound", "no log unit has the code \"" + std::string(code) + "\"");
}

// writeIndex takes the 404 status of this refusal to mean that an index may be created, so the
// status must stay distinct from that of a storage failure.
Reply indexNotFound(std::string_view unitCode) {
    return notFound("IndexNotFound", "the log unit \"" + std::string(unitCode) + "\" has no index");
}

// SQLite reads a negative LIMIT as no limit, so a page size of zero or less lists everything.
std::int64_t limitOf(PageRequest page) { return page.size > 0 ? page.size : -1; }
// Page numbers count from 1: page 3 of size 20 skips 40 rows. Without a page size nothing is
// skipped.
std::int64_t offsetOf(PageRequest page) { return page.size > 0 ? (page.number - 1) * page.size : 0; }

// The one row a lookup finds, or the refusal `missing` makes when there is none.
template <class T, class Missing>
Result<T> findOne(Connection& c, std::string_view sql, std::initializer_list<SqlValue> values,
                  T (*read)(const Row&), Missing missing) {
    std::optional<T> found;
    // If several rows matched, the last one read would win, so the statement has to pick a row by
    // something unique within its scope.
    if (auto error = c.run(sql, values, [&](const Row& row) { found = read(row); })) return storageFailure(*error);
    if (!found) return missing();
    return std::move(*found);
}

// A project of another tenant or region gets the same refusal as a code that does not exist.
Result<Project> findProject(Connection& c, Scope scope, std::string_view code) {
    return findOne(c, PROJECT_SELECT " AND p.code = ?3", {scope.tenant, scope.region, code}, readProject,
                   [&] { return projectNotFound(code); });
}

Result<Unit> findUnit(Connection& c, Scope scope, std::string_view code) {
    return findOne(c, UNIT_SELECT " AND u.code = ?3", {scope.tenant, scope.region, code}, readUnit,
                   [&] { return unitNotFound(code); });
}

// The name has to match in full, unlike the filter of listProjects. createProject relies on the
// refusal to learn that a name is free.
Result<Project> findProjectByName(Connection& c, Scope scope, std::string_view name) {
    return findOne(c, PROJECT_SELECT " AND p.name = ?3", {scope.tenant, scope.region, name}, readProject, [&] {
        return notFound("ProjectNotFound", "no log project is named \"" + std::string(name) + "\"");
    });
}

// The unit with `code`, which must belong to the project `projectCode` (checked when given).
Result<Unit> findUnitIn(Connection& c, Scope scope, std::string_view projectCode, std::string_view code) {
    if (!projectCode.empty()) {
        // Looked up only for its refusal: a wrong project code is then reported as ProjectNotFound
        // before the unit is considered.
        auto project = findProject(c, scope, projectCode);
        if (!project) return std::move(project.refusal());
    }
    auto unit = findUnit(c, scope, code);
    // A unit that exists in project A but is asked for under project B is refused as not found,
    // with a message that names both codes.
    if (unit && !projectCode.empty() && unit->projectCode != projectCode) {
        return notFound("UnitNotFound", "the log unit \"" + std::string(code) +
                                            "\" does not belong to the project \"" +
                                            std::string(projectCode) + "\"");
    }
    return unit;
}

// A code not yet used in `table`: random codes collide only by a rare accident, retried here.
Result<std::string> unusedCode(Connection& c, std::string_view table, std::string_view prefix) {
    // A table name cannot be a bound parameter, so it is joined into the SQL. It must be a fixed
    // name, as the "projects" and "units" passed in this file are, and not text from a request.
    std::string sql = "SELECT 1 FROM " + std::string(table) + " WHERE code = ?1";
    // A free code is not reserved by this check, so the insert that uses it belongs in the same
    // write. Five taken codes in a row end in a 500 refusal.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::string code = newCode(prefix);
        bool taken = false;
        if (auto error = c.run(sql, {code}, [&](const Row&) { taken = true; })) return storageFailure(*error);
        if (!taken) return code;
    }
    return failure(500, "InternalError", "no unused code could be drawn");
}

Result<std::vector<Project>> projectsWhere(Connection& c, Scope scope, const char* sql,
                                           const std::vector<std::string>& keys) {
    // The keys travel as one JSON array that json_each unfolds, so the same statement serves a
    // list of any length. Keys without a project are passed over silently, a repeated key gives
    // its project once, and an empty list gives no projects. The statements name no order, so
    // results need not follow the order of the keys.
    Json list = keys;
    std::string listText = list.dump();
    std::vector<Project> projects;
    if (auto error = c.run(sql, {scope.tenant, scope.region, std::string_view(listText)},
                           [&](const Row& row) { projects.push_back(readProject(row)); })) {
        return storageFailure(*error);
    }
    return projects;
}

Result<UnitIndex> readIndex(Connection& c, const Unit& unit) {
    std::optional<UnitIndex> index;
    if (auto error = c.run("SELECT full_text, created_at, updated_at FROM unit_indexes WHERE unit_id = ?1",
                           {unit.id}, [&](const Row& row) {
                               index = UnitIndex{unit.projectCode, unit.code, row.integer(0) != 0, {},
                                                 row.integer(1), row.integer(2)};
                           })) {
        return storageFailure(*error);
    }
    // Has to precede the second statement, whose callback adds fields through `index`.
    if (!index) return indexNotFound(unit.code);
    // Position is the place writeFields gave each field, so the fields come back in the order in
    // which they were handed in.
    if (auto error = c.run("SELECT field_name, data_type FROM index_fields WHERE unit_id = ?1 ORDER BY position",
                           {unit.id}, [&](const Row& row) {
                               index->fields.push_back({row.text(0), row.text(1)});
                           })) {
        return storageFailure(*error);
    }
    return std::move(*index);
}

std::optional<std::string> writeFields(Connection& c, std::int64_t unitId, const std::vector<IndexedField>& fields) {
    // The whole list is replaced instead of compared with the old one. Positions start again at 0,
    // so the fields "a" and "b" are stored as 0 and 1, and an empty list leaves the unit with no
    // field rows.
    if (auto error = c.run("DELETE FROM index_fields WHERE unit_id = ?1", {unitId})) return error;
    std::int64_t position = 0;
    for (const auto& field : fields) {
        if (auto error = c.run("INSERT INTO index_fields (unit_id, position, field_name, data_type)"
                               " VALUES (?1, ?2, ?3, ?4)",
                               {unitId, position++, field.fieldName, field.dataType})) {
            return error;
        }
    }
    return std::nullopt;
}

// Writes a unit's index; `mustExist` tells an update (needs one) from a create (refuses a second).
Result<UnitIndex> writeIndex(Connection& c, Scope scope, std::string_view projectCode, std::string_view unitCode,
                             bool fullText, const std::vector<IndexedField>& fields, bool mustExist) {
    auto unit = findUnitIn(c, scope, projectCode, unitCode);
    if (!unit) return std::move(unit.refusal());
    // Three outcomes matter here: an index is there, none is there (404), or the read itself
    // failed. The tests below take them apart in an order that keeps a failed read from passing
    // for a missing index.
    auto existing = readIndex(c, *unit);
    if (existing && !mustExist) {
        return conflict("IndexAlreadyExists", "the log unit \"" + unit->code +
                                                  "\" already has an index; update it instead");
    }
    if (!existing && existing.refusal().status != 404) return std::move(existing.refusal());
    if (!existing && mustExist) return indexNotFound(unit->code);
    std::int64_t now = nowSeconds();
    // An update leaves created_at alone, while an insert binds `now` once and uses ?3 for both
    // times.
    std::optional<std::string> error =
        mustExist ? c.run("UPDATE unit_indexes SET full_text = ?2, updated_at = ?3 WHERE unit_id = ?1",
                          {unit->id, std::int64_t{fullText}, now})
                  : c.run("INSERT INTO unit_indexes (unit_id, full_text, created_at, updated_at)"
                          " VALUES (?1, ?2, ?3, ?3)",
                          {unit->id, std::int64_t{fullText}, now});
    // Each step runs only if the one before gave no error, and the field rows are in place before
    // indexFieldValues is called.
    if (!error) error = writeFields(c, unit->id, fields);
    if (!error) error = indexFieldValues(c, unit->id);
    if (error) return storageFailure(*error);
    return readIndex(c, *unit);
}

}  // namespace

namespace detail {

// The functions in this namespace open the file-local helpers to other sources. The local:: prefix
// is needed: without it the name would resolve to this very function, which would then call itself
// without end.
Result<Unit> findUnit(Connection& c, Scope scope, std::string_view code) { return local::findUnit(c, scope, code); }

Result<Unit> findUnitIn(Connection& c, Scope scope, std::string_view projectCode, std::string_view code) {
    return local::findUnitIn(c, scope, projectCode, code);
}

Result<Unit> findUnitAnywhere(Connection& c, std::string_view code) {
    // A code alone does not tell the scope that UNIT_SELECT needs, so the owning project's tenant
    // and region are read first and the ordinary lookup follows with them.
    std::optional<std::pair<std::string, std::string>> owner;
    if (auto error = c.run("SELECT p.tenant, p.region FROM units u JOIN projects p ON p.id = u.project_id"
                           " WHERE u.code = ?1",
                           {code}, [&](const Row& row) { owner.emplace(row.text(0), row.text(1)); })) {
        return storageFailure(*error);
    }
    if (!owner) return unitNotFound(code);
    return local::findUnit(c, Scope{owner->first, owner->second}, code);
}

Result<UnitIndex> readIndex(Connection& c, const Unit& unit) { return local::readIndex(c, unit); }

Result<std::string> unusedCode(Connection& c, std::string_view table, std::string_view prefix) {
    return local::unusedCode(c, table, prefix);
}

}  // namespace detail

std::string newCode(std::string_view prefix) {
    // Six bytes make twelve hexadecimal digits, so the prefix "prj" gives "prj-" and twelve
    // digits, sixteen characters in all.
    unsigned char bytes[6];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // Codes need to be unique, not secret: the clock is an acceptable fallback.
        auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
        // The lowest byte of the clock goes first: ticks of 0x0102 give the bytes 02, 01 and four
        // zeros, and so the digits 020100000000.
        for (auto& byte : bytes) {
            byte = static_cast<unsigned char>(ticks);
            ticks >>= 8;
        }
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string code(prefix);
    code.push_back('-');
    for (unsigned char byte : bytes) {
        // The high half of the byte comes first, so 0x3f is written as "3f".
        code.push_back(digits[byte >> 4]);
        code.push_back(digits[byte & 15]);
    }
    return code;
}

// Whole seconds of the system clock, with the fraction cut off. Two changes within one second get
// equal times.
std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Result<Project> Store::createProject(Scope scope, std::string_view name, std::string_view description) {
    // The name check, the drawing of a code and the insert share one write, so the answers of the
    // first two still hold when the row is stored.
    return db_.write([&](Connection& c) -> Result<Project> {
        auto existing = findProjectByName(c, scope, name);
        if (existing) {
            return conflict("ProjectAlreadyExists", "a log project named \"" + std::string(name) +
                                                        "\" already exists: " + existing->code);
        }
        // A 404 means that the name is free. Any other refusal is a failed read and must not lead
        // to an insert.
        if (existing.refusal().status != 404) return std::move(existing.refusal());
        auto code = unusedCode(c, "projects", "prj");
        if (!code) return std::move(code.refusal());
        std::int64_t now = nowSeconds();
        if (auto error = c.run("INSERT INTO projects (tenant, region, code, name, description, created_at, updated_at)"
                               " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
                               {scope.tenant, scope.region, *code, name, description, now})) {
            return storageFailure(*error);
        }
        // Read back rather than built here, so the result also carries the columns the insert did
        // not name and the unit count.
        return findProject(c, scope, *code);
    });
}

Result<Project> Store::project(Scope scope, std::string_view code) {
    return db_.read([&](Connection& c) { return findProject(c, scope, code); });
}

Result<Project> Store::projectByName(Scope scope, std::string_view name) {
    return db_.read([&](Connection& c) { return findProjectByName(c, scope, name); });
}

Result<Listing<Project>> Store::listProjects(Scope scope, std::string_view nameFilter, PageRequest page) {
    return db_.read([&](Connection& c) -> Result<Listing<Project>> {
        Listing<Project> listing;
        // The total counts each match regardless of the page, so a caller can tell how many pages
        // there are. instr makes the filter a case-sensitive search for a part of the name.
        auto error = c.run("SELECT COUNT(*) FROM projects WHERE tenant = ?1 AND region = ?2 AND instr(name, ?3) > 0",
                           {scope.tenant, scope.region, nameFilter},
                           [&](const Row& row) { listing.total = row.integer(0); });
        if (!error) {
            // The same filter as in the count, and the two must stay alike or the total would not
            // fit the items. Ordering by id keeps the pages from overlapping: page 2 of size 10
            // becomes LIMIT 10 OFFSET 10.
            error = c.run(PROJECT_SELECT " AND instr(p.name, ?3) > 0 ORDER BY p.id LIMIT ?4 OFFSET ?5",
                          {scope.tenant, scope.region, nameFilter, limitOf(page), offsetOf(page)},
                          [&](const Row& row) { listing.items.push_back(readProject(row)); });
        }
        if (error) return storageFailure(*error);
        return listing;
    });
}

Result<std::vector<Project>> Store::projectsByNames(Scope scope, const std::vector<std::string>& names) {
    return db_.read([&](Connection& c) {
        return projectsWhere(c, scope, PROJECT_SELECT " AND p.name IN (SELECT value FROM json_each(?3))", names);
    });
}

Result<std::vector<Project>> Store::projectsByCodes(Scope scope, const std::vector<std::string>& codes) {
    return db_.read([&](Connection& c) {
        return projectsWhere(c, scope, PROJECT_SELECT " AND p.code IN (SELECT value FROM json_each(?3))", codes);
    });
}

Result<Project> Store::updateProject(Scope scope, std::string_view code, std::optional<std::string_view> description,
                                     std::optional<std::string_view> aliasName) {
    return db_.write([&](Connection& c) -> Result<Project> {
        auto project = findProject(c, scope, code);
        // With nothing to change the stored project is returned as it is, and updated_at does not
        // move. A refusal leaves by the same line.
        if (!project || (!description && !aliasName)) return project;
        // A NULL parameter keeps the stored value.
        SqlValue newDescription = description ? SqlValue(*description) : SqlValue(nullptr);
        SqlValue newAlias = aliasName ? SqlValue(*aliasName) : SqlValue(nullptr);
        if (auto error = c.run("UPDATE projects SET description = coalesce(?2, description),"
                               " alias_name = coalesce(?3, alias_name), updated_at = ?4 WHERE id = ?1",
                               {project->id, newDescription, newAlias, nowSeconds()})) {
            return storageFailure(*error);
        }
        return findProject(c, scope, code);
    });
}

Result<Project> Store::deleteProject(Scope scope, std::string_view code) {
    return db_.write([&](Connection& c) -> Result<Project> {
        auto project = findProject(c, scope, code);
        if (!project) return project;
        // The count comes from the subquery of PROJECT_SELECT, read within this same write, so it
        // is current when the delete follows.
        if (project->unitCount > 0) {
            return conflict("ProjectNotEmpty", "the log project \"" + project->code + "\" still has " +
                                                   std::to_string(project->unitCount) +
                                                   " log unit(s); delete them first");
        }
        if (auto error = c.run("DELETE FROM projects WHERE id = ?1", {project->id})) return storageFailure(*error);
        // The project as it was read before the delete, since there is no row left to read.
        return project;
    });
}

Result<Unit> Store::createUnit(Scope scope, std::string_view projectCode, std::string_view name,
                               std::int64_t ttlDays, std::string_view description, const Json& tags) {
    return db_.write([&](Connection& c) -> Result<Unit> {
        auto project = findProject(c, scope, projectCode);
        if (!project) return std::move(project.refusal());
        std::optional<std::string> existing;
        // Unit names are unique within a project only; the same name in another project does not
        // count. The project id alone is enough here because findProject has already checked the
        // scope.
        if (auto error = c.run("SELECT code FROM units WHERE project_id = ?1 AND name = ?2", {project->id, name},
                               [&](const Row& row) { existing = row.text(0); })) {
            return storageFailure(*error);
        }
        if (existing) {
            return conflict("UnitAlreadyExists", "the log project \"" + project->code +
                                                     "\" already has a log unit named \"" + std::string(name) +
                                                     "\": " + *existing);
        }
        auto code = unusedCode(c, "units", "unit");
        if (!code) return std::move(code.refusal());
        // Stored as JSON text, the form that readUnit parses back into an object.
        std::string tagText = tags.dump();
        std::int64_t now = nowSeconds();
        if (auto error = c.run("INSERT INTO units (project_id, code, name, description, ttl_days, tags, created_at,"
                               " updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
                               {project->id, *code, name, description, ttlDays, tagText, now})) {
            return storageFailure(*error);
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
        // An unknown project is refused here; without this lookup it would look like a project
        // with no units.
        auto project = findProject(c, scope, projectCode);
        if (!project) return std::move(project.refusal());
        Listing<Unit> listing;
        auto error = c.run("SELECT COUNT(*) FROM units WHERE project_id = ?1 AND instr(name, ?2) > 0",
                           {project->id, nameFilter}, [&](const Row& row) { listing.total = row.integer(0); });
        if (!error) {
            // Tenant and region are bound again only because UNIT_SELECT asks for them; the
            // project id already narrows the list. The count above needs neither and so numbers
            // its parameters differently.
            error = c.run(UNIT_SELECT " AND u.project_id = ?3 AND instr(u.name, ?4) > 0 ORDER BY u.id"
                                      " LIMIT ?5 OFFSET ?6",
                          {scope.tenant, scope.region, project->id, nameFilter, limitOf(page), offsetOf(page)},
                          [&](const Row& row) { listing.items.push_back(readUnit(row)); });
        }
        if (error) return storageFailure(*error);
        return listing;
    });
}

Result<std::vector<Unit>> Store::unitsNamed(Scope scope, std::string_view name) {
    return db_.read([&](Connection& c) -> Result<std::vector<Unit>> {
        // Several projects may each have a unit of this name, so the result is a list, and an
        // empty one rather than a refusal when there is none.
        std::vector<Unit> units;
        if (auto error = c.run(UNIT_SELECT " AND u.name = ?3 ORDER BY u.id", {scope.tenant, scope.region, name},
                               [&](const Row& row) { units.push_back(readUnit(row)); })) {
            return storageFailure(*error);
        }
        return units;
    });
}

Result<Unit> Store::updateUnit(Scope scope, std::string_view projectCode, std::string_view code,
                               const UnitChanges& changes) {
    return db_.write([&](Connection& c) -> Result<Unit> {
        auto unit = findUnitIn(c, scope, projectCode, code);
        // Returns early for a refusal and for a request that changes nothing, so updated_at moves
        // only when at least one value was given.
        if (!unit || (!changes.description && !changes.ttlDays && !changes.aliasName)) return unit;
        // An absent value is bound as NULL, which coalesce replaces with the stored one. The texts
        // are views into `changes`, which stays alive through the statement.
        SqlValue description = changes.description ? SqlValue(std::string_view(*changes.description)) : nullptr;
        SqlValue ttl = changes.ttlDays ? SqlValue(*changes.ttlDays) : nullptr;
        SqlValue alias = changes.aliasName ? SqlValue(std::string_view(*changes.aliasName)) : nullptr;
        if (auto error = c.run("UPDATE units SET description = coalesce(?2, description),"
                               " ttl_days = coalesce(?3, ttl_days), alias_name = coalesce(?4, alias_name),"
                               " updated_at = ?5 WHERE id = ?1",
                               {unit->id, description, ttl, alias, nowSeconds()})) {
            return storageFailure(*error);
        }
        return findUnit(c, scope, code);
    });
}

Result<Unit> Store::deleteUnit(Scope scope, std::string_view projectCode, std::string_view code) {
    return db_.write([&](Connection& c) -> Result<Unit> {
        auto unit = findUnitIn(c, scope, projectCode, code);
        if (!unit) return unit;
        // The records are removed while the unit's row still exists; if that fails, the row is not
        // touched by this function.
        if (auto error = removeUnitRecords(c, unit->id)) return storageFailure(*error);
        if (auto error = c.run("DELETE FROM units WHERE id = ?1", {unit->id})) return storageFailure(*error);
        return unit;
    });
}

Result<UnitIndex> Store::createIndex(Scope scope, std::string_view projectCode, std::string_view unitCode,
                                     bool fullText, const std::vector<IndexedField>& fields) {
    // The final false asks for a create, which refuses a unit that already has an index.
    return db_.write([&](Connection& c) {
        return writeIndex(c, scope, projectCode, unitCode, fullText, fields, false);
    });
}

Result<UnitIndex> Store::updateIndex(Scope scope, std::string_view projectCode, std::string_view unitCode,
                                     bool fullText, const std::vector<IndexedField>& fields) {
    // The final true asks for an update, which refuses a unit without an index. The given fields
    // replace the stored list as a whole, so a field left out is no longer indexed.
    return db_.write([&](Connection& c) {
        return writeIndex(c, scope, projectCode, unitCode, fullText, fields, true);
    });
}

Result<UnitIndex> Store::index(Scope scope, std::string_view projectCode, std::string_view unitCode) {
    return db_.read([&](Connection& c) -> Result<UnitIndex> {
        auto unit = findUnitIn(c, scope, projectCode, unitCode);
        if (!unit) return std::move(unit.refusal());
        return readIndex(c, *unit);
    });
}

Result<UnitIndex> Store::deleteIndex(Scope scope, std::string_view projectCode, std::string_view unitCode) {
    return db_.write([&](Connection& c) -> Result<UnitIndex> {
        auto unit = findUnitIn(c, scope, projectCode, unitCode);
        if (!unit) return std::move(unit.refusal());
        // Read before the delete for two reasons: it is the value to return, and a unit without an
        // index is refused here.
        auto index = readIndex(c, *unit);
        if (!index) return index;
        if (auto error = c.run("DELETE FROM unit_indexes WHERE unit_id = ?1", {unit->id})) {
            return storageFailure(*error);
        }
        // Called once the index row is gone, just as writeIndex calls it after its own changes to
        // the index.
        if (auto error = indexFieldValues(c, unit->id)) return storageFailure(*error);
        return index;
    });
}

Result<std::int64_t> Store::indexedFieldCount(Scope scope, std::string_view unitCode) {
    return db_.read([&](Connection& c) -> Result<std::int64_t> {
        auto unit = findUnit(c, scope, unitCode);
        if (!unit) return std::move(unit.refusal());
        std::int64_t count = 0;
        // Counts field rows without looking for an index, so a unit with no such rows gives 0 and
        // not IndexNotFound.
        if (auto error = c.run("SELECT COUNT(*) FROM index_fields WHERE unit_id = ?1", {unit->id},
                               [&](const Row& row) { count = row.integer(0); })) {
            return storageFailure(*error);
        }
        return count;
    });
}

namespace {

// Not having an instance is an ordinary answer here: the outer result fails only when the read
// fails, and the inner optional is empty when none was opened.
Result<std::optional<Instance>> findInstance(Connection& c, Scope scope) {
    std::optional<Instance> found;
    if (auto error = c.run("SELECT instance_id, status, opened_at FROM instances WHERE tenant = ?1 AND region = ?2",
                           {scope.tenant, scope.region}, [&](const Row& row) {
                               found = Instance{row.text(0), row.text(1), row.integer(2)};
                           })) {
        return storageFailure(*error);
    }
    return found;
}

}  // namespace

Result<Instance> Store::openInstance(Scope scope) {
    return db_.write([&](Connection& c) -> Result<Instance> {
        auto existing = findInstance(c, scope);
        if (!existing) return std::move(existing.refusal());
        // The first star reaches the optional inside the result. The test above has to come first,
        // as a failed result holds no optional.
        if (*existing) {
            return conflict("InstanceAlreadyOpened", "the service instance " + (*existing)->instanceId +
                                                         " of region \"" + std::string(scope.region) +
                                                         "\" is already open");
        }
        // The same values are stored and returned, so this method needs no second read.
        Instance opened{newCode("ins"), "running", nowSeconds()};
        if (auto error = c.run("INSERT INTO instances (tenant, region, instance_id, status, opened_at)"
                               " VALUES (?1, ?2, ?3, ?4, ?5)",
                               {scope.tenant, scope.region, opened.instanceId, opened.status, opened.openedAt})) {
            return storageFailure(*error);
        }
        return opened;
    });
}

Result<std::optional<Instance>> Store::instance(Scope scope) {
    return db_.read([&](Connection& c) { return findInstance(c, scope); });
}

Result<std::pair<std::int64_t, std::int64_t>> Store::usage(Scope scope) {
    return db_.read([&](Connection& c) -> Result<std::pair<std::int64_t, std::int64_t>> {
        std::pair<std::int64_t, std::int64_t> counts{0, 0};
        // Both counts come from one statement and so describe the same moment: projects first,
        // then the units of those projects.
        if (auto error = c.run("SELECT (SELECT COUNT(*) FROM projects WHERE tenant = ?1 AND region = ?2),"
                               " (SELECT COUNT(*) FROM units u JOIN projects p ON p.id = u.project_id"
                               " WHERE p.tenant = ?1 AND p.region = ?2)",
                               {scope.tenant, scope.region}, [&](const Row& row) {
                                   counts = {row.integer(0), row.integer(1)};
                               })) {
            return storageFailure(*error);
        }
        return counts;
    });
}

}  // namespace local
