// The projects side of Store.

#include "local/storage/store.h"
#include "local/storage/lookups.h"

namespace local {

using namespace detail;

// The name has to be free within the scope, and the check runs in the same write as the insert. A
// successful lookup is therefore the refusal here, and its code goes into the message.
Result<Project> Store::createProject(Scope scope, std::string_view name, std::string_view description) {
    return db_.write([&](Connection& c) -> Result<Project> {
        auto existing = findProjectByName(c, scope, name);
        if (existing) {
            return conflict("ProjectAlreadyExists", "a log project named \"" + std::string(name) +
                                                        "\" already exists: " + existing->code);
        }
        // NotFound is the answer hoped for. Any other failure means the name could not be checked,
        // so nothing is inserted.
        if (existing.error().kind != FailureKind::NotFound) return std::move(existing.error());
        auto code = unusedCode(c, "projects", "prj");
        if (!code) return std::move(code.error());
        std::int64_t now = nowSeconds();
        // One time is bound to both date columns, so a new project starts with created_at equal to
        // updated_at.
        if (auto ran = c.run("INSERT INTO projects (tenant, region, code, name, description, created_at, updated_at)"
                             " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
                             {scope.tenant, scope.region, *code, name, description, now}); !ran) {
            return storageFailure(ran.error());
        }
        return findProject(c, scope, *code);
    });
}

Result<Project> Store::project(Scope scope, std::string_view code) {
    return db_.read([&](Connection& c) { return findProject(c, scope, code); });
}

Result<Project> Store::projectByName(Scope scope, std::string_view name) {
    return db_.read([&](Connection& c) { return findProjectByName(c, scope, name); });
}

// The total counts every project that passes the filter, while the items hold just the requested
// page. The filter is a plain, case-sensitive substring: instr gives % and _ no special meaning,
// as LIKE would.
Result<Listing<Project>> Store::listProjects(Scope scope, std::string_view nameFilter, PageRequest page) {
    return db_.read([&](Connection& c) -> Result<Listing<Project>> {
        Listing<Project> listing;
        auto ran = c.run("SELECT COUNT(*) FROM projects WHERE tenant = ?1 AND region = ?2 AND instr(name, ?3) > 0",
                         {scope.tenant, scope.region, nameFilter},
                         [&](const Row& row) { listing.total = row.integer(0); });
        if (ran) {
            // The appended text goes on from a WHERE clause that already uses ?1 and ?2 for the
            // scope, so its own parameters start at ?3. Ordering by id keeps the pages from
            // overlapping while the rows stay the same. One check below serves both queries.
            ran = c.run(PROJECT_SELECT " AND instr(p.name, ?3) > 0 ORDER BY p.id LIMIT ?4 OFFSET ?5",
                        {scope.tenant, scope.region, nameFilter, limitOf(page), offsetOf(page)},
                        [&](const Row& row) { listing.items.push_back(readProject(row)); });
        }
        if (!ran) return storageFailure(ran.error());
        return listing;
    });
}

// The names travel as one JSON array in ?3, so the statement text is the same for any number of
// them. A name listed twice still matches its project once, and an unknown name matches no row.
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
        // With nothing to change, the project goes back as it is and updated_at does not move.
        if (!project || (!description && !aliasName)) return project;
        // A NULL parameter keeps the stored value.
        SqlValue newDescription = description ? SqlValue(*description) : SqlValue(nullptr);
        SqlValue newAlias = aliasName ? SqlValue(*aliasName) : SqlValue(nullptr);
        // With a description and no alias, ?2 replaces the description while the NULL in ?3 makes
        // coalesce fall back to the stored alias_name.
        if (auto ran = c.run("UPDATE projects SET description = coalesce(?2, description),"
                             " alias_name = coalesce(?3, alias_name), updated_at = ?4 WHERE id = ?1",
                             {project->id, newDescription, newAlias, nowSeconds()}); !ran) {
            return storageFailure(ran.error());
        }
        return findProject(c, scope, code);
    });
}

// The returned project is the row as it was read before the delete. A project that still has units
// is refused, not emptied.
Result<Project> Store::deleteProject(Scope scope, std::string_view code) {
    return db_.write([&](Connection& c) -> Result<Project> {
        auto project = findProject(c, scope, code);
        if (!project) return project;
        if (project->unitCount > 0) {
            return conflict("ProjectNotEmpty", "the log project \"" + project->code + "\" still has " +
                                                   std::to_string(project->unitCount) +
                                                   " log unit(s); delete them first");
        }
        if (auto ran = c.run("DELETE FROM projects WHERE id = ?1", {project->id}); !ran) {
            return storageFailure(ran.error());
        }
        return project;
    });
}

}  // namespace local
