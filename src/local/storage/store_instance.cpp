// The service instance side of Store.

#include "local/storage/store.h"
#include "local/storage/lookups.h"

namespace local {

using namespace detail;

namespace {

// No row gives an empty optional, not a failure, so a caller can tell a scope without an instance
// from a query that failed. It works on the caller's connection, which lets openInstance look and
// insert within one write.
Result<std::optional<Instance>> findInstance(Connection& c, Scope scope) {
    std::optional<Instance> found;
    if (auto ran = c.run("SELECT instance_id, status, opened_at FROM instances WHERE tenant = ?1 AND region = ?2",
                         {scope.tenant, scope.region}, [&](const Row& row) {
                             found = Instance{row.text(0), row.text(1), row.integer(2)};
                         }); !ran) {
        return storageFailure(ran.error());
    }
    return found;
}

}  // namespace

Result<Instance> Store::openInstance(Scope scope) {
    return db_.write([&](Connection& c) -> Result<Instance> {
        auto existing = findInstance(c, scope);
        // There are two layers to check: the Result says whether the query ran, the optional
        // inside it whether a row was found. Only a successful, empty answer goes on to the
        // insert.
        if (!existing) return std::move(existing.error());
        if (*existing) {
            return conflict("InstanceAlreadyOpened", "the service instance " + (*existing)->instanceId +
                                                         " of region \"" + std::string(scope.region) +
                                                         "\" is already open");
        }
        Instance opened{newCode("ins"), "running", nowSeconds()};
        if (auto ran = c.run("INSERT INTO instances (tenant, region, instance_id, status, opened_at)"
                             " VALUES (?1, ?2, ?3, ?4, ?5)",
                             {scope.tenant, scope.region, opened.instanceId, opened.status, opened.openedAt}); !ran) {
            return storageFailure(ran.error());
        }
        return opened;
    });
}

Result<std::optional<Instance>> Store::instance(Scope scope) {
    return db_.read([&](Connection& c) { return findInstance(c, scope); });
}

// The pair holds the projects first and their units second. Units carry no tenant or region in
// this query, so they are counted through the project they belong to. Two projects with 3 units
// and none give {2, 3}, and a scope without projects gives {0, 0}.
Result<std::pair<std::int64_t, std::int64_t>> Store::usage(Scope scope) {
    return db_.read([&](Connection& c) -> Result<std::pair<std::int64_t, std::int64_t>> {
        std::pair<std::int64_t, std::int64_t> counts{0, 0};
        if (auto ran = c.run("SELECT (SELECT COUNT(*) FROM projects WHERE tenant = ?1 AND region = ?2),"
                             " (SELECT COUNT(*) FROM units u JOIN projects p ON p.id = u.project_id"
                             " WHERE p.tenant = ?1 AND p.region = ?2)",
                             {scope.tenant, scope.region}, [&](const Row& row) {
                                 counts = {row.integer(0), row.integer(1)};
                             }); !ran) {
            return storageFailure(ran.error());
        }
        return counts;
    });
}


}  // namespace local
