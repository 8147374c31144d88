#include "local/search/search_facets.h"

#include <algorithm>
#include <map>
#include <optional>

#include "local/records/record.h"
#include "local/storage/id_lists.h"
#include "local/storage/record_store.h"
#include "local/search/search.h"
#include "local/search/search_keys.h"
#include "local/storage/unit_lookups.h"

namespace local {

namespace {

// The interruption is asked once per this many keys handled in a loop of our own (SQLite's
// statements are watched by the database itself).
constexpr std::size_t keysBetweenChecks = 1 << 16;

// Counts how many keys of a list are among the matches: every key of the range when the query is
// empty, else those whose rank is in the set. A value's lists come one after another in key order,
// so the hint mostly finds a key's rank in the block of the key before.
class ValueCounter {
public:
    ValueCounter(const KeyUniverse& universe, const KeyBits* matches, KeyRange range)
        : universe_(universe), matches_(matches), range_(range) {}

    std::int64_t count(const Keys& ids) {
        std::int64_t found = 0;
        for (std::int64_t id : ids) {
            if (id < range_.first || id > range_.last) continue;
            if (!matches_) {
                ++found;
            } else if (auto rank = universe_.rankOf(id, hint_)) {
                found += matches_->test(*rank);
            }
        }
        return found;
    }

private:
    const KeyUniverse& universe_;
    const KeyBits* matches_;
    KeyRange range_;
    KeyUniverse::Hint hint_;
};

// Keeps the `limit` most frequent values seen: most frequent first, equal counts in the order seen.
void keepTop(std::vector<ValueCount>& top, ValueCount candidate, std::int64_t limit) {
    auto after = std::find_if(top.begin(), top.end(),
                              [&](const ValueCount& kept) { return kept.count < candidate.count; });
    if (after == top.end() && static_cast<std::int64_t>(top.size()) >= limit) return;
    top.insert(after, std::move(candidate));
    if (static_cast<std::int64_t>(top.size()) > limit) top.pop_back();
}

// One value of a field row: a number of a double field, a text of a text field.
struct RowValue {
    bool isDouble = false;
    double number = 0;
    std::string text;

    void read(const Row& row) {
        if (isDouble) number = row.real(0);
        else text = row.text(0);
    }
    bool sameAs(const Row& row) const { return isDouble ? row.real(0) == number : row.view(0) == text; }
    Json json() const { return isDouble ? Json(number) : Json(text); }
};

Result<FieldSummary> summarizeField(Connection& c, std::int64_t unitId, std::int64_t position,
                                    const IndexedField& field, const KeyUniverse& universe, const KeyBits* matches,
                                    KeyRange range, const KeySets& sets, std::int64_t topValues) {
    FieldSummary summary{field.fieldName, field.dataType, 0, 0, {}, field.filling};
    if (field.filling) return summary;
    ValueCounter counter(universe, matches, range);
    Keys ids;
    RowValue current{field.dataType == "double", 0, {}};
    bool started = false;
    std::int64_t currentCount = 0;
    std::size_t sinceCheck = 0;
    auto finishValue = [&] {
        if (started && currentCount > 0) {
            summary.records += currentCount;
            ++summary.distinct;
            keepTop(summary.top, ValueCount{current.json(), currentCount}, topValues);
        }
        currentCount = 0;
    };
    std::optional<Failure> stopped;
    bool damaged = false;
    // Lists of one value follow one another in the table's own order; only those that begin within
    // a list's span before the range, or in it, hold its keys.
    std::string sql = std::string("SELECT value, ids FROM ") + (current.isDouble ? "field_numbers" : "field_texts") +
                      " WHERE unit_id = ?1 AND field = ?2 AND first_id BETWEEN ?3 AND ?4 ORDER BY value, first_id";
    auto ran = c.run(sql, {unitId, position, firstListKeyFor(range.first), range.last}, [&](const Row& row) {
        if (stopped || damaged) return;
        if (!unpackIdsInto(row.view(1), ids)) {
            damaged = true;
            return;
        }
        if (!started || !current.sameAs(row)) {
            finishValue();
            current.read(row);
            started = true;
        }
        currentCount += counter.count(ids);
        sinceCheck += ids.size();
        if (sinceCheck >= keysBetweenChecks) {
            sinceCheck = 0;
            if (auto going = sets.checkIn(); !going) stopped = std::move(going.error());
        }
    });
    if (stopped) return std::move(*stopped);
    if (!ran) return storageFailure(ran.error());
    if (damaged) return storageFailure("a list of record keys of the field " + field.fieldName + " is damaged");
    finishValue();
    return summary;
}

// Records read by one statement.
constexpr std::size_t recordsPerBatch = 4096;

// The values of one field among records read, in value order (numbers as the lists sort them,
// texts by their bytes).
struct ValueTally {
    std::map<double, std::int64_t> numbers;
    std::map<std::string, std::int64_t> texts;
};

// The field panel from the matching records themselves: each record's members as its indexing
// reads them (the first of each path, a double field counting numbers and a text field texts).
Result<std::vector<FieldSummary>> summarizeFromRecords(Connection& c, const UnitIndex& index, const Keys& matches,
                                                       const KeySets& sets, std::int64_t topValues) {
    std::vector<ValueTally> tallies(index.fields.size());
    auto read = c.prepare("SELECT record_body(r.body) FROM json_each(?1) k CROSS JOIN records r ON r.id = k.value");
    if (!read) return storageFailure(read.error());
    std::string batch;
    std::optional<std::string> broken;
    for (std::size_t done = 0; done < matches.size(); done += recordsPerBatch) {
        batch = keyArray(matches, done, recordsPerBatch, false);
        auto ran = read->run({std::string_view(batch)}, [&](const Row& row) {
            auto record = parseRecord(row.view(0));
            if (!record) {
                broken = record.error();
                return;
            }
            for (const auto& member : record->members) {
                for (std::size_t at = 0; at < index.fields.size(); ++at) {
                    const auto& field = index.fields[at];
                    if (field.fieldName != member.path || (field.dataType == "double") != member.isNumber) continue;
                    if (member.isNumber) ++tallies[at].numbers[member.number];
                    else ++tallies[at].texts[member.text];
                }
            }
        });
        if (!ran) return storageFailure(ran.error());
        if (broken) return storageFailure("a stored record is not one: " + *broken);
        if (auto going = sets.checkIn(); !going) return std::move(going.error());
    }
    std::vector<FieldSummary> fields;
    for (std::size_t at = 0; at < index.fields.size(); ++at) {
        // A field still being filled shows as such however its counts were made, as the panel
        // of many matches must show it.
        FieldSummary summary{index.fields[at].fieldName, index.fields[at].dataType, 0, 0, {}, index.fields[at].filling};
        if (summary.indexing) {
            fields.push_back(std::move(summary));
            continue;
        }
        auto add = [&](Json value, std::int64_t count) {
            summary.records += count;
            ++summary.distinct;
            keepTop(summary.top, ValueCount{std::move(value), count}, topValues);
        };
        for (const auto& [number, count] : tallies[at].numbers) add(Json(number), count);
        for (const auto& [text, count] : tallies[at].texts) add(Json(text), count);
        fields.push_back(std::move(summary));
    }
    return fields;
}

}  // namespace

std::int64_t bucketSecondsFor(std::int64_t span, std::int64_t buckets) {
    static constexpr std::int64_t roundWidths[] = {1,    2,    5,    10,   15,   30,    60,    120,   300,
                                                   600,  900,  1800, 3600, 7200, 10800, 21600, 43200, 86400};
    buckets = std::max<std::int64_t>(buckets, 1);
    span = std::max<std::int64_t>(span, 1);
    for (std::int64_t width : roundWidths) {
        if ((span + width - 1) / width <= buckets) return width;
    }
    const std::int64_t days = (span + 86400 * buckets - 1) / (86400 * buckets);
    return days * 86400;
}

Result<LogFacets> summarizeRecords(Connection& c, std::int64_t unitId, const UnitIndex* index,
                                   const FacetSearch& search, Interruption* interruption) {
    LogFacets facets;
    const std::int64_t span = search.endTime - search.startTime;
    facets.bucketSeconds = bucketSecondsFor(span, search.buckets);
    const std::int64_t bucketCount = (span + facets.bucketSeconds - 1) / facets.bucketSeconds;
    for (std::int64_t at = 0; at < bucketCount; ++at) {
        facets.buckets.push_back({search.startTime + at * facets.bucketSeconds, 0});
    }
    const KeyRange range = keyRangeOf(search.startTime, search.endTime);
    MemoryAccount unbounded;
    KeySets sets(c, unitId, index, range, interruption, search.memory ? *search.memory : unbounded);
    auto all = sets.all();
    if (!all) return std::move(all.error());
    const KeyUniverse& universe = **all;

    // Without a query every key of the range matches, which the universe alone tells.
    std::optional<KeyBits> matched;
    if (search.query) {
        auto bits = sets.of(*search.query);
        if (!bits) return std::move(bits.error());
        matched = std::move(*bits);
    }
    if (auto going = sets.checkIn(); !going) return std::move(going.error());
    const KeyBits* matches = matched ? &*matched : nullptr;
    auto countRanks = [&](std::size_t from, std::size_t to) { return matches ? matches->count(from, to) : to - from; };

    // A bucket's records are the ranks from the first key of its start to the first of the next's.
    const std::int64_t startMs = search.startTime * 1000;
    const std::int64_t widthMs = facets.bucketSeconds * 1000;
    std::size_t from = universe.firstAtOrAfter(firstKeyOf(startMs));
    for (std::size_t at = 0; at < facets.buckets.size(); ++at) {
        const std::size_t to = at + 1 == facets.buckets.size()
                                   ? universe.size()
                                   : universe.firstAtOrAfter(firstKeyOf(startMs + static_cast<std::int64_t>(at + 1) * widthMs));
        facets.buckets[at].count = static_cast<std::int64_t>(countRanks(from, to));
        from = to;
    }
    const std::size_t total = countRanks(0, universe.size());
    facets.total = static_cast<std::int64_t>(total);

    if (!index || index->fields.empty()) return facets;
    if (total == 0) {
        for (const auto& field : index->fields) {
            facets.fields.push_back({field.fieldName, field.dataType, 0, 0, {}, field.filling});
        }
        return facets;
    }
    if (total <= search.matchesReadAsRecords) {
        auto listed = Reservation::take(sets.memory(), total * sizeof(std::int64_t), "the keys of the records that match");
        if (!listed) return std::move(listed.error());
        Keys keys;
        keys.reserve(total);
        for (std::size_t rank = 0; rank < universe.size(); ++rank) {
            if (matches) rank = matches->next(rank);
            if (rank < universe.size()) keys.push_back(universe.at(rank));
        }
        auto fields = summarizeFromRecords(c, *index, keys, sets, search.topValues);
        if (!fields) return std::move(fields.error());
        facets.fields = std::move(*fields);
        return facets;
    }
    for (std::size_t position = 0; position < index->fields.size(); ++position) {
        auto summary = summarizeField(c, unitId, index->fields[position].slot, index->fields[position], universe,
                                      matches, range, sets, search.topValues);
        if (!summary) return std::move(summary.error());
        facets.fields.push_back(std::move(*summary));
    }
    return facets;
}

Result<LogFacets> summarizeLogs(Database& db, Scope scope, std::string_view projectCode, std::string_view unitCode,
                                const FacetSearch& search, Interruption* interruption) {
    return db.read(
        [&](Connection& c) -> Result<LogFacets> {
            auto unit = findUnitIn(c, scope, projectCode, unitCode);
            if (!unit) return std::move(unit.error());
            auto index = readIndex(c, *unit);
            if (!index && index.error().kind != FailureKind::NotFound) return std::move(index.error());
            const UnitIndex* indexed = index ? &*index : nullptr;
            if (auto compiled = compileQuery(search.query, indexed, unit->id, factsOf(c)); !compiled) {
                return std::move(compiled.error());
            }
            return summarizeRecords(c, unit->id, indexed, search, interruption);
        },
        interruption);
}

}  // namespace local
