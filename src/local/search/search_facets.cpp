#include "local/search/search_facets.h"

#include <algorithm>
#include <map>
#include <optional>

#include "local/records/record.h"
#include "local/storage/id_lists.h"
#include "local/storage/record_store.h"
#include "local/search/search.h"
#include "local/search/search_keys.h"
#include "local/search/search_memory.h"
#include "local/storage/unit_keys.h"
#include "local/storage/unit_lookups.h"
#include "local/storage/value_list_scan.h"

namespace local {

namespace {

// The interruption is asked once per this many keys handled in a loop of our own (SQLite's
// statements are watched by the database itself).
constexpr std::size_t keysBetweenChecks = 1 << 16;

// The matching keys, found through a directory of where each stretch of the key space begins among
// them: a key's membership costs a look in the directory and a short walk through the keys, and the
// directory takes about two bytes a key beside the keys themselves (a hash set of them took 16 to
// 32). Both looks of a key can be asked ahead of time, so that the misses of a list's keys overlap.
class KeyIndex {
public:
    explicit KeyIndex(const Keys& keys) : keys_(keys) {
        if (keys.empty()) return;
        first_ = keys.front();
        last_ = keys.back();
        const auto span = static_cast<std::uint64_t>(last_ - first_);
        while ((span >> shift_) > keys.size() / keysPerStretch) ++shift_;
        starts_.resize(static_cast<std::size_t>(span >> shift_) + 2);
        std::size_t at = 0;
        for (std::size_t stretch = 0; stretch < starts_.size(); ++stretch) {
            while (at < keys.size() && stretchOf(keys[at]) < stretch) ++at;
            starts_[stretch] = static_cast<std::uint32_t>(at);
        }
    }

    // The first look of `key`: its stretch in the directory.
    void prefetchStretch(std::int64_t key) const {
        if (key >= first_ && key <= last_) __builtin_prefetch(&starts_[stretchOf(key)]);
    }
    // The second look: the keys of its stretch (the directory's entry should be at hand by now).
    void prefetchKeys(std::int64_t key) const {
        if (key >= first_ && key <= last_) __builtin_prefetch(&keys_[starts_[stretchOf(key)]]);
    }

    bool contains(std::int64_t key) const {
        if (keys_.empty() || key < first_ || key > last_) return false;
        const std::size_t stretch = stretchOf(key);
        auto from = keys_.begin() + starts_[stretch];
        auto to = keys_.begin() + starts_[stretch + 1];
        // Records that came in a burst crowd one stretch: search it rather than walk it.
        if (to - from > 16) {
            auto found = std::lower_bound(from, to, key);
            return found != to && *found == key;
        }
        for (; from != to; ++from) {
            if (*from >= key) return *from == key;
        }
        return false;
    }

private:
    static constexpr std::size_t keysPerStretch = 2;

    std::size_t stretchOf(std::int64_t key) const {
        return static_cast<std::size_t>(static_cast<std::uint64_t>(key - first_) >> shift_);
    }

    const Keys& keys_;
    std::int64_t first_ = 0;
    std::int64_t last_ = -1;
    int shift_ = 0;
    CountedVector<std::uint32_t> starts_;
};

// Counts how many keys of a list are among the matches: every key of the range when the query is
// empty, else those of the index.
class ValueCounter {
public:
    ValueCounter(const KeyIndex* matches, KeyRange range) : matches_(matches), range_(range) {}

    std::int64_t count(const std::vector<std::int64_t>& ids) const {
        std::int64_t found = 0;
        if (!matches_) {
            for (std::int64_t id : ids) found += id >= range_.first && id <= range_.last;
        } else {
            constexpr std::size_t stretchAhead = 16;
            constexpr std::size_t keysAhead = 8;
            for (std::size_t at = 0; at < ids.size(); ++at) {
                if (at + stretchAhead < ids.size()) matches_->prefetchStretch(ids[at + stretchAhead]);
                if (at + keysAhead < ids.size()) matches_->prefetchKeys(ids[at + keysAhead]);
                found += matches_->contains(ids[at]);
            }
        }
        return found;
    }

private:
    const KeyIndex* matches_;
    KeyRange range_;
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
                                    const IndexedField& field, const KeyIndex* matches, KeyRange range,
                                    const KeySets& sets, std::int64_t topValues, std::size_t listsBeforeSeek) {
    FieldSummary summary{field.fieldName, field.dataType, 0, 0, {}, field.filling};
    if (field.filling) return summary;
    const ValueCounter counter(matches, range);
    std::vector<std::int64_t> ids;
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
    // Lists of one value follow one another in value order; only those that begin within a list's
    // span before the range, or in it, hold its keys.
    const ValueListStretch stretch{unitId, position, current.isDouble, firstListKeyFor(range.first), range.last};
    auto ran = scanValueLists(c, stretch, [&](const Row& row) {
        if (!unpackIdsInto(row.view(1), ids)) {
            damaged = true;
            return false;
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
        return !stopped;
    }, listsBeforeSeek);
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
template <class Value>
using TallyOf = std::map<Value, std::int64_t, std::less<>, CountedAllocator<std::pair<const Value, std::int64_t>>>;
struct ValueTally {
    TallyOf<double> numbers;
    TallyOf<std::string> texts;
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

// Whether the field panel reads the matching records rather than the value lists: the lists hold
// about a key for each record of the range and field, each far cheaper than a record read.
Result<bool> matchesReadAsRecords(Connection& c, std::int64_t unitId, const UnitIndex& index, KeyRange range,
                                  const FacetSearch& search, std::size_t matches) {
    if (search.matchesReadAsRecords) return matches <= *search.matchesReadAsRecords;
    if (matches <= matchesAlwaysReadAsRecords) return true;
    if (matches > matchesNeverReadAsRecords) return false;
    auto records = unitRecordsAtMostIn(c, unitId, range.first, range.last);
    if (!records) return storageFailure(records.error());
    const auto listKeys = *records * static_cast<std::int64_t>(index.fields.size());
    return static_cast<std::int64_t>(matches) * recordReadInListKeys < listKeys;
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
    KeySets sets(c, unitId, index, range, interruption, search.rareTermRecords);

    const std::int64_t startMs = search.startTime * 1000;
    const std::int64_t widthMs = facets.bucketSeconds * 1000;
    auto count = [&](std::int64_t key) {
        auto bucket = static_cast<std::size_t>((timeOfKey(key) - startMs) / widthMs);
        if (bucket < facets.buckets.size()) ++facets.buckets[bucket].count;
        ++facets.total;
    };
    // Without a query every record of the range matches: its keys are counted as the unit's lists
    // are read, and gathered only for a field panel that reads the records themselves.
    Keys matched;
    const Keys* matches = nullptr;
    if (search.query) {
        auto keys = sets.of(*search.query);
        if (!keys) return std::move(keys.error());
        matched = std::move(*keys);
        matches = &matched;
        sets.releaseAll();
        for (std::int64_t key : matched) count(key);
    } else if (auto counted = forEachUnitKeyIn(c, unitId, range.first, range.last, count); !counted) {
        return storageFailure(counted.error());
    }
    if (auto going = sets.checkIn(); !going) return std::move(going.error());

    if (!index || index->fields.empty()) return facets;
    if (facets.total == 0) {
        for (const auto& field : index->fields) {
            facets.fields.push_back({field.fieldName, field.dataType, 0, 0, {}, field.filling});
        }
        return facets;
    }
    auto readAsRecords =
        matchesReadAsRecords(c, unitId, *index, range, search, static_cast<std::size_t>(facets.total));
    if (!readAsRecords) return std::move(readAsRecords.error());
    if (*readAsRecords) {
        if (!matches) {
            auto everything = sets.all();
            if (!everything) return std::move(everything.error());
            matches = *everything;
        }
        auto fields = summarizeFromRecords(c, *index, *matches, sets, search.topValues);
        if (!fields) return std::move(fields.error());
        facets.fields = std::move(*fields);
        return facets;
    }
    // Without a query every key of the range matches, which its bounds tell.
    std::optional<KeyIndex> matchSet;
    if (search.query) matchSet.emplace(*matches);
    if (auto going = sets.checkIn(); !going) return std::move(going.error());
    for (std::size_t position = 0; position < index->fields.size(); ++position) {
        auto summary = summarizeField(c, unitId, index->fields[position].slot, index->fields[position],
                                      matchSet ? &*matchSet : nullptr, range, sets, search.topValues,
                                      search.listsBeforeSeek);
        if (!summary) return std::move(summary.error());
        facets.fields.push_back(std::move(*summary));
    }
    return facets;
}

Result<LogFacets> summarizeLogs(Database& db, Scope scope, std::string_view projectCode, std::string_view unitCode,
                                const FacetSearch& search, Interruption* interruption) {
    SearchMemory memory(interruption);
    return memory.told(db.read(
        [&](Connection& c) -> Result<LogFacets> {
            auto unit = findUnitIn(c, scope, projectCode, unitCode);
            if (!unit) return std::move(unit.error());
            auto index = readIndex(c, *unit);
            if (!index && index.error().kind != FailureKind::NotFound) return std::move(index.error());
            const UnitIndex* indexed = index ? &*index : nullptr;
            if (auto compiled = compileQuery(search.query, indexed, unit->id, factsOf(c)); !compiled) {
                return std::move(compiled.error());
            }
            return summarizeRecords(c, unit->id, indexed, search, &memory);
        },
        &memory));
}

}  // namespace local
