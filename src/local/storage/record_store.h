#pragma once
// Storing a unit's records together with their full-text entries and field values, and refilling
// the full text of every stored record at an upgrade.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "local/records/record.h"
#include "local/storage/db.h"
#include "local/storage/store.h"
#include "local/storage/field_values.h"
#include "local/storage/record_bodies.h"
#include "local/storage/unit_keys.h"
#include "local/storage/words.h"

namespace local {

// Refills the full text of every stored record (its table is empty).
ravix::Status reindexAllText(Connection& c);
// Refills the full text and the field values of every stored record (their tables are empty).
ravix::Status reindexAllRecords(Connection& c);

// Stores records of one unit inside the caller's write transaction; one writer is one arrival.
class RecordWriter {
public:
    // Prepares the statements and draws a new arrival number; error text on a storage failure.
    static ravix::Expected<RecordWriter> open(Connection& c, std::int64_t unitId);
    RecordWriter(RecordWriter&&) = default;

    // Stores one record line as received; error text on a storage failure or a full millisecond.
    ravix::Status add(std::string_view body, const ParsedRecord& record);
    // The same for a body already made into what is stored by this writer's bodyCompressor().
    ravix::Status addPacked(StoredBody stored, const ParsedRecord& record);
    // A compressor to make bodies ready ahead of addPacked, on another thread; nullopt until the
    // unit has a dictionary. Its frames are for this writer alone (see BodyCompressor).
    std::optional<BodyCompressor> bodyCompressor() const { return bodies_.compressor(); }
    // Stores what is still waiting; call once after the last add().
    ravix::Status finish() {
        if (auto flushed = values_.flush(); !flushed) return flushed;
        return keys_.flush();
    }
    // Records stored by this writer.
    std::int64_t count() const { return count_; }

private:
    RecordWriter(std::int64_t unitId, std::int64_t arrival, std::int64_t largestKey, Statement insertRecord,
                 Statement insertText, Statement lastKey, FieldValueWriter values, UnitKeyWriter keys,
                 BodyPacker bodies)
        : unitId_(unitId), arrival_(arrival), largestKey_(largestKey), token_(unitToken(unitId)),
          insertRecord_(std::move(insertRecord)), insertText_(std::move(insertText)), lastKey_(std::move(lastKey)),
          values_(std::move(values)), keys_(std::move(keys)), bodies_(std::move(bodies)) {}
    ravix::Expected<std::int64_t> nextKey(std::int64_t timeMs);
    ravix::Status store(std::int64_t id, StoredBody stored, const ParsedRecord& record);

    std::int64_t unitId_;
    std::int64_t arrival_;
    // The largest key stored: a record newer than it needs no lookup, the common case of logs.
    std::int64_t largestKey_;
    std::string token_;
    Statement insertRecord_, insertText_, lastKey_;
    FieldValueWriter values_;
    UnitKeyWriter keys_;
    BodyPacker bodies_;
    std::int64_t count_ = 0;
};

// Produces the next line into its argument; false at the end of the input.
using LineSource = std::function<bool(std::string_view& line)>;

// Stores every record line of `next` in one unit (blank lines are skipped). Refused, with the line
// number, at the first line that is not a record; the caller's transaction then stores nothing.
Result<std::int64_t> storeRecordLines(Connection& c, std::int64_t unitId, const LineSource& next);

}  // namespace local
