/*
 * Finds a stored record from its text and reads its neighbours on both sides. The text gives a
 * time and a JSON value; findRecord looks through that millisecond for an equal body and yields
 * its key, and recordsBeside then runs two ordinary searches without a query, one backwards and
 * one forwards from that key. Every step uses the caller's connection and transaction, so both
 * sides are read from the same state as the record itself.
 */
#include "local/search/search_around.h"

#include <algorithm>
#include <optional>

#include "local/records/record.h"
#include "local/search/search.h"
#include "local/search/search_memory.h"
#include "local/storage/unit_lookups.h"

namespace local {

namespace {

// The stored record that `wanted` names: the first of the unit's records in its millisecond whose
// content equals it (as JSON values: member order, spacing and number spelling aside).
ravix::Expected<std::optional<std::pair<std::int64_t, std::string>>> findRecord(Connection& c, const Unit& unit,
                                                                                 std::int64_t timeMs,
                                                                                 const Json& wanted) {
    std::optional<std::pair<std::int64_t, std::string>> found;
    // Keys order the records of one millisecond as they were stored.
    auto ran = c.run("SELECT id, record_body(body) FROM records WHERE id BETWEEN ?1 AND ?2 AND unit_id = ?3"
                     " ORDER BY id",
                     {firstKeyOf(timeMs), firstKeyOf(timeMs + 1) - 1, unit.id}, [&](const Row& row) {
                         // The statement still runs through the rest of the millisecond, so this
                         // keeps the earliest match and spares later bodies the parsing.
                         if (found) return;
                         const std::string_view body = row.view(1);
                         // With exceptions off, a body that is not JSON gives a discarded value
                         // instead of throwing. The body is copied because the result outlives the
                         // row.
                         if (Json::parse(body, nullptr, false) == wanted) found.emplace(row.integer(0), body);
                     });
    if (!ran) return ran.error();
    return found;
}

// Up to `size` records on one side of `key`: newest first before it, oldest first after it.
Result<std::vector<std::string>> recordsBeside(Connection& c, const Unit& unit, std::int64_t key, std::int64_t size,
                                               bool before) {
    LogSearch side;
    side.startTime = 0;
    // The end is excluded, so the extra second keeps records of the last plausible second in
    // range.
    side.endTime = maxPlausibleSeconds + 1;
    side.reverse = before;
    side.limit = size;
    // The search starts one key past this, so the named record appears on neither side, while
    // others of its millisecond still do.
    side.afterKey = key;
    auto page = searchRecords(c, unit, side);
    if (!page) return std::move(page.error());
    return std::move(page->records);
}

}  // namespace

Result<RecordsAround> recordsAround(Connection& c, const Unit& unit, const AroundSearch& around) {
    auto parsed = parseRecord(around.record);
    if (!parsed) return invalid("InvalidRecord", "record: " + parsed.error());
    // Parsed a second time because findRecord compares whole JSON values, whereas parseRecord
    // supplies the time and the reason for a refusal.
    const Json wanted = Json::parse(around.record, nullptr, false);
    auto found = findRecord(c, unit, parsed->timeMs, wanted);
    if (!found) return storageFailure(found.error());
    // The outer result tells of a failed read, the inner optional of a record that is not there.
    if (!*found) {
        return notFound("RecordNotFound", "the unit " + unit.code + " holds no record at " +
                                              isoTime(parsed->timeMs / 1000) + " with this content");
    }
    // These names refer into found, which must stay alive until the return.
    const auto& [key, body] = **found;
    auto before = recordsBeside(c, unit, key, around.size, true);
    if (!before) return std::move(before.error());
    auto after = recordsBeside(c, unit, key, around.size, false);
    if (!after) return std::move(after.error());
    // The backward search gives the nearest first: keys 40, 30, 20 become 20, 30, 40.
    std::reverse(before->begin(), before->end());
    return RecordsAround{*std::move(before), body, *std::move(after)};
}

Result<RecordsAround> readRecordsAround(Database& db, Scope scope, std::string_view projectCode,
                                        std::string_view unitCode, const AroundSearch& around,
                                        Interruption* interruption) {
    SearchMemory memory(interruption);
    return memory.told(db.read(
        [&](Connection& c) -> Result<RecordsAround> {
            auto unit = findUnitIn(c, scope, projectCode, unitCode);
            if (!unit) return std::move(unit.error());
            return recordsAround(c, *unit, around);
        },
        &memory));
}

}  // namespace local
