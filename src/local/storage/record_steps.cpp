#include "local/storage/record_steps.h"

#include <optional>
#include <string>
#include <vector>

#include "local/records/record.h"
#include "local/storage/field_values.h"
#include "local/storage/words.h"

namespace local {

namespace {

// Keys read at a time by a step through a unit's records: small enough that a step ends soon after
// its budget is spent.
constexpr std::int64_t keysPerRead = 256;

// A record as a step through a unit reads it.
struct UnitRecord {
    std::int64_t id;
    std::int64_t arrival;
    std::string body;
};

// What one read of a step through a unit found.
struct UnitRead {
    std::vector<UnitRecord> records;  // the unit's records among the keys read
    std::int64_t keysRead = 0;
    std::int64_t nextKey = 0;  // the first key not read yet
    bool finished = false;     // the unit has no record from nextKey on
};

// The key of the unit's first record from `fromKey` on, if any: its token in the full text lists its
// records.
ravix::Expected<std::optional<std::int64_t>> nextUnitKey(Connection& c, std::int64_t unitId, std::int64_t fromKey) {
    const std::string match = unitMatch(unitId);
    std::optional<std::int64_t> key;
    auto ran = c.run("SELECT rowid FROM record_text WHERE record_text MATCH ?1 AND rowid >= ?2 ORDER BY rowid LIMIT 1",
                     {std::string_view(match), fromKey}, [&](const Row& row) { key = row.integer(0); });
    if (!ran) return ran.error();
    return key;
}

// The next keys of the records from `fromKey` on, and the unit's records among them, by `readKeys`
// (prepared by stepThroughUnit). The records are read by key, not through the unit's token in the
// full text: a unit being removed leaves the deletions of its words in the full text until they are
// merged away, and a walk through its token read them again at every step, ever slower. Keys rise
// with time, so other units' records of the same time lie among the unit's; reading them costs far
// less than what a step does with its own (their bodies are not even decompressed). When none of
// the keys read is the unit's, its token finds where its records go on.
ravix::Expected<UnitRead> unitRecordsFrom(Connection& c, Statement& readKeys, std::int64_t unitId, std::int64_t fromKey) {
    UnitRead read;
    read.nextKey = fromKey;
    auto ran = readKeys.run({unitId, fromKey, keysPerRead}, [&](const Row& row) {
        ++read.keysRead;
        read.nextKey = row.integer(0) + 1;
        if (row.integer(1)) read.records.push_back({row.integer(0), row.integer(2), row.text(3)});
    });
    if (!ran) return ran.error();
    if (read.keysRead < keysPerRead) {
        read.finished = true;
    } else if (read.records.empty()) {
        auto next = nextUnitKey(c, unitId, read.nextKey);
        if (!next) return next.error();
        read.finished = !*next;
        if (*next) read.nextKey = **next;
    }
    return read;
}

// Walks a unit's records from `fromKey` on, a read at a time, handing each to `each` until the
// budget (counted in keys read) is spent or no record is left.
template <class Each>
ravix::Expected<RecordStep> stepThroughUnit(Connection& c, std::int64_t unitId, std::int64_t fromKey,
                                     const StepBudget& budget, Each each) {
    auto readKeys = c.prepare("SELECT id, unit_id = ?1, arrival, CASE WHEN unit_id = ?1 THEN record_body(body) END"
                              " FROM records WHERE id >= ?2 ORDER BY id LIMIT ?3");
    if (!readKeys) return readKeys.error();
    RecordStep step{0, fromKey, false};
    std::int64_t keysRead = 0;
    while (!step.finished && !budget.spent(keysRead)) {
        auto read = unitRecordsFrom(c, *readKeys, unitId, step.nextKey);
        if (!read) return read.error();
        for (const auto& record : read->records) {
            if (auto done = each(record); !done) return done.error();
        }
        keysRead += read->keysRead;
        step.handled += static_cast<std::int64_t>(read->records.size());
        step.nextKey = read->nextKey;
        step.finished = read->finished;
    }
    return step;
}

}  // namespace

ravix::Expected<RecordStep> removeUnitRecords(Connection& c, std::int64_t unitId, std::int64_t fromKey,
                                       const StepBudget& budget) {
    // A contentless full-text table forgets a row only when told the words it indexed.
    auto forget = c.prepare("INSERT INTO record_text (record_text, rowid, unit, text) VALUES ('delete', ?1, ?2, ?3)");
    auto erase = c.prepare("DELETE FROM records WHERE id = ?1");
    for (auto* prepared : {&forget, &erase}) {
        if (!*prepared) return prepared->error();
    }
    const std::string token = unitToken(unitId);
    return stepThroughUnit(c, unitId, fromKey, budget, [&](const UnitRecord& record) -> ravix::Status {
        auto parsed = parseRecord(record.body);
        std::string_view text = parsed ? std::string_view(parsed->text) : std::string_view();
        if (auto ran = forget->run({record.id, std::string_view(token), text}); !ran) return ran;
        return erase->run({record.id});
    });
}

ravix::Expected<RecordStep> indexFieldValues(Connection& c, std::int64_t unitId, const IndexedField& field,
                                      std::int64_t arrival, std::int64_t fromKey, const StepBudget& budget) {
    auto opened = FieldValueWriter::openField(c, unitId, field.slot);
    if (!opened) return opened.error();
    auto& values = *opened;
    auto step = stepThroughUnit(c, unitId, fromKey, budget, [&](const UnitRecord& record) -> ravix::Status {
        if (record.arrival > arrival) return {};
        // Every stored record was read when it arrived; one that no longer reads keeps no values.
        auto parsed = parseRecord(record.body);
        return parsed ? values.add(record.id, *parsed) : ravix::Status{};
    });
    if (!step) return step;
    if (auto flushed = values.flush(); !flushed) return flushed.error();
    return step;
}

}  // namespace local
