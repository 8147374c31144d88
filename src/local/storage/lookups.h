#pragma once
// Lookups shared by the files that implement Store; each runs inside the caller's transaction.
// Private to storage: the lookups other layers make are in unit_lookups.h.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/storage/db.h"
#include "local/storage/store.h"
#include "local/storage/unit_lookups.h"

// The statements that read projects and units, each column named as readProject and readUnit
// read it; a condition follows with " AND ...".
#define PROJECT_SELECT                                                                              \
    "SELECT p.id AS id, p.code AS code, p.name AS name, p.alias_name AS alias_name,"               \
    " p.description AS description, p.created_at AS created_at, p.updated_at AS updated_at,"      \
    " (SELECT COUNT(*) FROM units u WHERE u.project_id = p.id) AS unit_count FROM projects p"      \
    " WHERE p.tenant = ?1 AND p.region = ?2"
#define UNIT_SELECT                                                                                  \
    "SELECT u.id AS id, u.code AS code, p.code AS project_code, u.name AS name,"                   \
    " u.alias_name AS alias_name, u.description AS description, u.ttl_days AS ttl_days,"           \
    " u.tags AS tags, u.created_at AS created_at, u.updated_at AS updated_at"                      \
    " FROM units u JOIN projects p ON p.id = u.project_id WHERE p.tenant = ?1 AND p.region = ?2"

namespace local::detail {

// A project or unit from a row of PROJECT_SELECT or UNIT_SELECT.
Project readProject(const Row& row);
Unit readUnit(const Row& row);
// The refusals of a missing project, unit or index.
Failure projectNotFound(std::string_view code);
Failure unitNotFound(std::string_view code);
Failure indexNotFound(std::string_view unitCode);
// LIMIT and OFFSET of a page (all rows when its size is 0).
std::int64_t limitOf(PageRequest page);
std::int64_t offsetOf(PageRequest page);

// The project with this code, or with this original name, in the scope.
Result<Project> findProject(Connection& c, Scope scope, std::string_view code);
Result<Project> findProjectByName(Connection& c, Scope scope, std::string_view name);
// Projects of the scope picked by `sql` (PROJECT_SELECT and a condition on the JSON list ?3 of `keys`).
Result<std::vector<Project>> projectsWhere(Connection& c, Scope scope, const char* sql,
                                           const std::vector<std::string>& keys);
// Replaces a unit's indexed fields.
ravix::Status writeFields(Connection& c, std::int64_t unitId, const std::vector<IndexedField>& fields);
// Writes a unit's index; `mustExist` tells an update (needs one) from a create (refuses a second).
Result<UnitIndex> writeIndex(Connection& c, Scope scope, std::string_view projectCode, std::string_view unitCode,
                             bool fullText, const std::vector<IndexedField>& fields, bool mustExist);

}  // namespace local::detail
