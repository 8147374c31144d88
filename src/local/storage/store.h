#pragma once
// The state of the stand-in service: projects, log units, field indexes and service instances of
// each tenant and region, kept in the database. Every operation is one transaction.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/storage/db.h"
#include "local/core/failure.h"

namespace local {


// Whose resources an operation sees: a tenant in one region.
struct Scope {
    std::string_view tenant;
    std::string_view region;
};

// A log project.
struct Project {
    std::int64_t id = 0;
    std::string code, name, aliasName, description;
    std::int64_t unitCount = 0;
    std::int64_t createdAt = 0, updatedAt = 0;
};

// A log unit of a project.
struct Unit {
    std::int64_t id = 0;
    std::string code, projectCode, name, aliasName, description;
    std::int64_t ttlDays = 0;
    Json tags = Json::object();
    std::int64_t createdAt = 0, updatedAt = 0;
};

// One indexed field of a log unit.
struct IndexedField {
    std::string fieldName;
    std::string dataType;
    // Read from the stored index (a request leaves them as they are): the number that names the
    // field in the value tables, and whether its values of the records stored before it was added
    // are still being written in the background, so that its value lists are not whole yet.
    std::int64_t slot = -1;
    bool filling = false;
};

// The index settings of a log unit.
struct UnitIndex {
    std::string projectCode, unitCode;
    bool fullText = false;
    std::vector<IndexedField> fields;
    std::int64_t createdAt = 0, updatedAt = 0;
};

// The tenant's service instance in a region.
struct Instance {
    std::string instanceId, status;
    std::int64_t openedAt = 0;
};

// One page of a listing; `total` counts every match, not only this page.
template <class T>
struct Listing {
    std::int64_t total = 0;
    std::vector<T> items;
};

// Which rows a listing returns: all, or one page (numbers from 1).
struct PageRequest {
    std::int64_t number = 1;
    std::int64_t size = 0;  // 0: all rows
};

// Changes to a log unit; absent members stay as they are.
struct UnitChanges {
    std::optional<std::string> description;
    std::optional<std::int64_t> ttlDays;
    std::optional<std::string> aliasName;
};

// Work that an operation left to the background: removing a deleted unit's records, writing the
// values of a newly indexed field, or removing those of a field the index dropped.
struct WorkItem {
    std::string kind;  // "removeUnit", "indexField" or "dropField"
    std::string unitCode;
    std::string fieldName;  // "" for removeUnit
    std::int64_t recordsDone = 0;  // records handled so far
    std::int64_t createdAt = 0;
};

// A unit with its owner: where records that name no tenant (a listener's) are stored.
struct UnitHome {
    std::string tenant, region, code;
};

// Record lines a collector sends to one log unit, named by its code, or by its name where no other
// unit of the tenant (in the regions the credential may use) has it.
struct CollectedLines {
    std::string unit;
    std::string lines;  // one record a line
};

// Log units keep their records this many days unless told otherwise.
inline constexpr std::int64_t defaultTtlDays = 30;

// Operations on the stored state; refusals (not found, duplicates, storage errors) as values.
class Store {
public:
    explicit Store(Database& db) : db_(db) {}

    // Creates a project; refused when the scope already has one of that original name.
    Result<Project> createProject(Scope scope, std::string_view name, std::string_view description);
    // The project with this code.
    Result<Project> project(Scope scope, std::string_view code);
    // The project with this original name.
    Result<Project> projectByName(Scope scope, std::string_view name);
    // Projects whose original name contains `nameFilter` (all when empty), oldest first.
    Result<Listing<Project>> listProjects(Scope scope, std::string_view nameFilter, PageRequest page);
    // Projects whose original name is one of `names`.
    Result<std::vector<Project>> projectsByNames(Scope scope, const std::vector<std::string>& names);
    // Projects whose code is one of `codes`.
    Result<std::vector<Project>> projectsByCodes(Scope scope, const std::vector<std::string>& codes);
    // Sets the description and/or alias name that are given; none given changes nothing.
    Result<Project> updateProject(Scope scope, std::string_view code, std::optional<std::string_view> description,
                                  std::optional<std::string_view> aliasName);
    // Refused while the project still has log units.
    Result<Project> deleteProject(Scope scope, std::string_view code);

    // Creates a unit in a project; refused when the project already has one of that name.
    Result<Unit> createUnit(Scope scope, std::string_view projectCode, std::string_view name,
                            std::int64_t ttlDays, std::string_view description, const Json& tags);
    // The unit with this code.
    Result<Unit> unit(Scope scope, std::string_view code);
    // Units of a project whose original name contains `nameFilter` (all when empty), oldest first.
    Result<Listing<Unit>> listUnits(Scope scope, std::string_view projectCode, std::string_view nameFilter,
                                    PageRequest page);
    // Units of any project of the scope whose original name is exactly `name`.
    Result<std::vector<Unit>> unitsNamed(Scope scope, std::string_view name);
    // Applies changes to a unit; a non-empty `projectCode` must be the unit's project.
    Result<Unit> updateUnit(Scope scope, std::string_view projectCode, std::string_view code,
                            const UnitChanges& changes);
    // Deletes a unit and its index; the unit must belong to `projectCode`. The unit is gone at once;
    // its records are removed in the background (see BackgroundWork).
    Result<Unit> deleteUnit(Scope scope, std::string_view projectCode, std::string_view code);

    // Field indexes. A unit has at most one index: create refuses a second one.
    Result<UnitIndex> createIndex(Scope scope, std::string_view projectCode, std::string_view unitCode,
                                  bool fullText, const std::vector<IndexedField>& fields);
    // Replaces the fields and the full-text switch of an existing index. The values of the fields
    // it adds are written for the stored records in the background; until then those fields are
    // marked `filling`.
    Result<UnitIndex> updateIndex(Scope scope, std::string_view projectCode, std::string_view unitCode,
                                  bool fullText, const std::vector<IndexedField>& fields);
    // The index of a unit.
    Result<UnitIndex> index(Scope scope, std::string_view projectCode, std::string_view unitCode);
    // Background work of the scope that is not finished, oldest first.
    Result<std::vector<WorkItem>> pendingWork(Scope scope);
    // Removes the index of a unit; the removed index.
    Result<UnitIndex> deleteIndex(Scope scope, std::string_view projectCode, std::string_view unitCode);
    // Indexed fields of a unit; 0 when it has no index.
    Result<std::int64_t> indexedFieldCount(Scope scope, std::string_view unitCode);

    // Opens the scope's service instance; refused when it is already open.
    Result<Instance> openInstance(Scope scope);
    // The scope's service instance; nullopt until it is opened.
    Result<std::optional<Instance>> instance(Scope scope);

    // Projects and units of the scope, for the instance information.
    Result<std::pair<std::int64_t, std::int64_t>> usage(Scope scope);

    // Stores newline-delimited JSON records in a unit as one batch: all of them or, refused at the
    // first bad line, none. The number stored.
    Result<std::int64_t> ingest(Scope scope, std::string_view unitCode, std::string_view lines);
    // Stores the lines of each unit of a collector's batch, all in one transaction, for a credential
    // of `tenant` that may act in `regions`. A unit that is not found, or whose name is ambiguous,
    // refuses its own lines only (its entry of the result); with `allOrNothing`, or on a storage
    // failure, it refuses all of them and nothing is stored.
    Result<std::vector<Result<std::int64_t>>> ingestCollected(std::string_view tenant,
                                                              const std::vector<std::string>& regions,
                                                              const std::vector<CollectedLines>& batches,
                                                              bool allOrNothing = false);
    // Loads a file of such records, in one transaction, into the unit with this code, whoever owns it.
    // With `asRecord`, each line of the file is first made into its record line (a file of plain text).
    using LineToRecord = std::function<std::string(std::string_view line)>;
    Result<std::int64_t> loadRecordFile(std::string_view unitCode, const std::string& path,
                                        const LineToRecord& asRecord = {});
    // The unit with this code, or else the one unit of any tenant with this original name; refused
    // when none has it, or when several have that name (the message lists their codes).
    Result<UnitHome> unitByCodeOrName(std::string_view codeOrName);
    // How many records each unit of a project holds, by unit code, oldest unit first.
    Result<std::vector<std::pair<std::string, std::int64_t>>> unitRecordCounts(Scope scope, std::string_view projectCode);
    // The server's secret for cursors and download links, made and kept on first use.
    Result<std::string> secret();

private:
    Database& db_;
    std::mutex secretMutex_;
    std::string secret_;
};

// A fresh resource code: prefix, "-", 12 random lower-case hexadecimal digits.
std::string newCode(std::string_view prefix);
// A fresh code with `prefix` not yet used in the `code` column of `table`, drawn inside the
// caller's transaction.
Result<std::string> unusedCode(Connection& c, std::string_view table, std::string_view prefix);
// Seconds since the epoch, now.
std::int64_t nowSeconds();

}  // namespace local
