#pragma once
// Searching one unit's records: one page of them, read in time order, for a query as asked. The
// plan (search_plan.h) and the page readers (search_scan.h) are included with it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/storage/db.h"
#include "local/core/failure.h"
#include "local/search/search_plan.h"
#include "local/search/search_query.h"
#include "local/search/search_scan.h"
#include "local/storage/store.h"

namespace local {

// One page of a log search as asked.
struct LogSearch {
    std::int64_t startTime = 0;  // seconds since 1970, included
    std::int64_t endTime = 0;    // seconds since 1970, excluded
    const QueryNode* query = nullptr;  // null: every record
    bool reverse = false;        // newest first
    std::int64_t limit = 100;
    std::optional<std::int64_t> snapshot;  // the arrival the search is pinned to; nullopt: the latest
    std::optional<std::int64_t> afterKey;  // the key of the last record already returned
};

// One page of records, each the line it was stored as.
struct LogPage {
    std::vector<std::string> records;
    std::int64_t snapshot = 0;             // the arrival the search is pinned to
    std::optional<std::int64_t> lastKey;   // the key of the last record, when more records follow
};

// One page of a unit's records, read inside the caller's transaction.
Result<LogPage> searchRecords(Connection& c, const Unit& unit, const LogSearch& search);

// A parsed query (nullopt for the empty query), or QuerySyntaxError with the position.
Result<std::optional<QueryNode>> parseQueryParameter(std::string_view text);

// Searches of the stored records, each in a read transaction of its own.
class LogSearcher {
public:
    explicit LogSearcher(Database& db) : db_(db) {}
    // One page of a unit's records; the unit must belong to `projectCode`.
    Result<LogPage> search(Scope scope, std::string_view projectCode, std::string_view unitCode,
                           const LogSearch& search, Interruption* interruption = nullptr);
    // The database it searches.
    Database& database() { return db_; }

private:
    Database& db_;
};

// The number of the latest ingestion: a search pinned to it sees everything stored now.
ravix::Expected<std::int64_t> latestArrival(Connection& c);

}  // namespace local
