// Reading a unit and its index inside the caller's transaction.

#include "local/storage/unit_lookups.h"

#include "local/storage/lookups.h"

namespace local {


// The scope fills ?1 and ?2 and the code ?3, so a unit of another tenant or region is refused just
// like one that does not exist.
Result<Unit> findUnit(Connection& c, Scope scope, std::string_view code) {
    return findOne(c, UNIT_SELECT " AND u.code = ?3", {scope.tenant, scope.region, code}, detail::readUnit,
                   [&] { return detail::unitNotFound(code); });
}

// The unit with `code`, which must belong to the project `projectCode` (checked when given).
Result<Unit> findUnitIn(Connection& c, Scope scope, std::string_view projectCode, std::string_view code) {
    // The project is looked up first so that an unknown project code is reported as such, not as a
    // missing unit.
    if (!projectCode.empty()) {
        auto project = detail::findProject(c, scope, projectCode);
        if (!project) return std::move(project.error());
    }
    auto unit = findUnit(c, scope, code);
    // A failed lookup skips this test and passes through unchanged below.
    if (unit && !projectCode.empty() && unit->projectCode != projectCode) {
        return notFound("UnitNotFound", "the log unit \"" + std::string(code) +
                                            "\" does not belong to the project \"" +
                                            std::string(projectCode) + "\"");
    }
    return unit;
}

Result<UnitIndex> readIndex(Connection& c, const Unit& unit) {
    std::optional<UnitIndex> index;
    if (auto ran = c.run("SELECT full_text, created_at, updated_at FROM unit_indexes WHERE unit_id = ?1",
                         {unit.id}, [&](const Row& row) {
                             // The field list starts empty and is filled by the second statement;
                             // an index without fields is a valid result.
                             index = UnitIndex{unit.projectCode, unit.code, row.integer("full_text") != 0, {},
                                               row.integer("created_at"), row.integer("updated_at")};
                         }); !ran) {
        return storageFailure(ran.error());
    }
    // This has to come before the second statement, whose callback writes through `index`.
    if (!index) return detail::indexNotFound(unit.code);
    // A field counts as filling while background_work holds an 'indexField' row for its unit and
    // position. Fields come back in list_order, and `slot` carries the position, so the two orders
    // may differ.
    if (auto ran = c.run("SELECT f.field_name AS field_name, f.data_type AS data_type, f.position AS slot,"
                         " EXISTS (SELECT 1 FROM background_work w WHERE w.unit_id = f.unit_id AND"
                         " w.field = f.position AND w.kind = 'indexField') AS filling"
                         " FROM index_fields f WHERE f.unit_id = ?1 ORDER BY f.list_order",
                         {unit.id}, [&](const Row& row) {
                             index->fields.push_back({row.text("field_name"), row.text("data_type"),
                                                      row.integer("slot"), row.integer("filling") != 0});
                         }); !ran) {
        return storageFailure(ran.error());
    }
    return std::move(*index);
}

Result<Unit> findUnitAnywhere(Connection& c, std::string_view code) {
    std::optional<std::pair<std::string, std::string>> owner;
    // Only the owner is read here. With its tenant and region known, findUnit does the rest, so
    // the row is turned into a Unit in one place.
    if (auto ran = c.run("SELECT p.tenant, p.region FROM units u JOIN projects p ON p.id = u.project_id"
                         " WHERE u.code = ?1 AND p.tenant <> ''",
                         {code}, [&](const Row& row) { owner.emplace(row.text(0), row.text(1)); }); !ran) {
        return storageFailure(ran.error());
    }
    if (!owner) return detail::unitNotFound(code);
    return findUnit(c, Scope{owner->first, owner->second}, code);
}

}  // namespace local
