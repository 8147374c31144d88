#pragma once
// The bulk API's NDJSON, as log shippers send it to a search engine: pairs of an action line
// ({"index":{...}} or {"create":{...}}) and a document line. Each pair is one item, refused or
// made into a record line on its own, so that the reply can name every item's fate.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/collect/collected.h"

namespace local {

// One item of a bulk body.
struct BulkItem {
    std::string action;  // "index", "create", or the other action it asked for
    std::string index;   // the unit it names: its action's _index, else the path's
    std::string line;    // the record line, when status is 0
    int status = 0;      // 0 until stored; else the HTTP status of its refusal
    std::string errorType;  // the refusal's type, as the bulk API names its errors
    std::string reason;
};

// The items of a bulk body; `pathIndex` is the index of "/{index}/_bulk" ("" for "/_bulk") and
// `arrivalNanos` the time of a document without a usable "@timestamp" or "time". A body that is not
// pairs of lines (an action line that is not an action) is refused whole.
Result<std::vector<BulkItem>> readBulk(std::string_view body, std::string_view pathIndex, std::int64_t arrivalNanos,
                                       const CollectLimits& limits);

// The record a document becomes: its members as they are, "time" from "@timestamp" (RFC 3339, or
// milliseconds since 1970 as a number), else its own "time" when usable, else the arrival. A "time"
// it had that is not the record's time is kept as "time_original". A text "level" is made a level
// name ("warning" becomes "warn", see levelOfName).
Json bulkRecord(Json document, std::int64_t arrivalNanos);

// The record line of a document of the common shape (a flat object of plain names, texts without
// escapes, numbers, true, false and null), read in one pass: the line recordLine(bulkRecord(...))
// makes of it, or why it is refused. nullopt for any other document, which the general reader takes.
std::optional<Result<std::string>> flatBulkRecordLine(std::string_view document, std::int64_t arrivalNanos,
                                                      const CollectLimits& limits);

// "time" from a number of milliseconds since 1970, as the bulk API reads a numeric "@timestamp";
// nullopt outside the times a record may have.
std::optional<std::string> bulkTimeOfMillis(double ms);

}  // namespace local
