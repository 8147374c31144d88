/*
 * Stores the keys of a unit's records as packed lists, one row per list under its first key, and
 * reads them back by key range. Keys pass through add into a waiting vector; flush sorts them and
 * hands them to writeIdLists, which cuts them into rows. The last flush is the caller's to make,
 * since a destroyed writer drops what still waits. Readers pick lists by first key alone and then
 * test single keys.
 */
#include "local/storage/unit_keys.h"

#include <algorithm>
#include <map>

#include "local/storage/id_lists.h"

namespace local {

namespace {

// Keys waiting in memory before they are written, whatever the size of the batch.
constexpr std::size_t maxWaitingKeys = 1 << 16;

}  // namespace

ravix::Expected<UnitKeyWriter> UnitKeyWriter::open(Connection& c, std::int64_t unitId) {
    auto insert = c.prepare("INSERT INTO unit_keys (unit_id, first_id, ids) VALUES (?1, ?2, CAST(?3 AS BLOB))");
    if (!insert) return insert.error();
    return UnitKeyWriter(unitId, *std::move(insert));
}

ravix::Status UnitKeyWriter::add(std::int64_t key) {
    waiting_.push_back(key);
    // The 65,536th waiting key triggers the write, so a storage error may surface many keys after
    // the one that was added first.
    if (waiting_.size() < maxWaitingKeys) return {};
    return flush();
}

ravix::Status UnitKeyWriter::flush() {
    // Records mostly arrive in time order, and so already sorted.
    if (!std::is_sorted(waiting_.begin(), waiting_.end())) std::sort(waiting_.begin(), waiting_.end());
    auto written = writeIdLists(waiting_, [&](std::int64_t first, std::string_view packed) {
        return insert_.run({unitId_, first, packed});
    });
    // Cleared after a failed write too: the keys are not tried again, and the returned status is
    // the only sign of it.
    waiting_.clear();
    return written;
}

ravix::Status forEachUnitKeyIn(Connection& c, std::int64_t unitId, std::int64_t first, std::int64_t last,
                               const std::function<void(std::int64_t)>& onKey) {
    if (last < first) return {};
    std::vector<std::int64_t> list;
    bool damaged = false;
    // A list that begins before `first` can still reach into the range, hence the lower bound from
    // firstListKeyFor. For 100 to 200, a list beginning at 90 may hold 105; its 90 is dropped
    // below.
    auto ran = c.run("SELECT ids FROM unit_keys WHERE unit_id = ?1 AND first_id BETWEEN ?2 AND ?3",
                     {unitId, firstListKeyFor(first), last}, [&](const Row& row) {
                         // The callback cannot stop the statement, so rows after a damaged list
                         // are skipped. Keys of earlier lists have already gone to onKey by then.
                         if (damaged || !unpackIdsInto(row.view(0), list)) {
                             damaged = true;
                             return;
                         }
                         for (std::int64_t key : list) {
                             if (key >= first && key <= last) onKey(key);
                         }
                     });
    if (!ran) return ran;
    if (damaged) return std::string("a list of the record keys of a unit is damaged");
    return {};
}

ravix::Expected<CountedKeys> unitKeysIn(Connection& c, std::int64_t unitId, std::int64_t first, std::int64_t last) {
    KeyBlocks blocks;
    if (auto read = forEachUnitKeyIn(c, unitId, first, last, [&](std::int64_t key) { blocks.push(key); }); !read) {
        return read.error();
    }
    CountedKeys keys = blocks.joined();
    // The lists of records that arrived out of time order overlap the others.
    if (!std::is_sorted(keys.begin(), keys.end())) std::sort(keys.begin(), keys.end());
    return keys;
}

ravix::Expected<std::int64_t> unitRecordsAtMostIn(Connection& c, std::int64_t unitId, std::int64_t first,
                                                  std::int64_t last) {
    if (last < first) return 0;
    std::int64_t lists = 0;
    auto ran = c.run("SELECT count(*) FROM unit_keys WHERE unit_id = ?1 AND first_id BETWEEN ?2 AND ?3",
                     {unitId, firstListKeyFor(first), last}, [&](const Row& row) { lists = row.integer(0); });
    if (!ran) return ran.error();
    // Each list counts as full, even one that holds a single key or ends before `first`.
    return lists * static_cast<std::int64_t>(keysPerList);
}

ravix::Expected<std::int64_t> removeUnitKeys(Connection& c, std::int64_t unitId, std::int64_t limit) {
    // The limit sits in a subquery because SQLite takes LIMIT on a DELETE only when built with
    // that option.
    auto ran = c.run("DELETE FROM unit_keys WHERE unit_id = ?1 AND first_id IN"
                     " (SELECT first_id FROM unit_keys WHERE unit_id = ?1 LIMIT ?2)",
                     {unitId, limit});
    if (!ran) return ran.error();
    return c.changes();
}

ravix::Status indexAllUnitKeys(Connection& c) {
    std::map<std::int64_t, UnitKeyWriter> writers;
    ravix::Status added;
    // Rising ids reach each unit's writer already sorted, so flush has nothing to sort.
    auto ran = c.run("SELECT unit_id, id FROM records ORDER BY id", {}, [&](const Row& row) {
        if (!added) return;
        const std::int64_t unitId = row.integer(0);
        auto writer = writers.find(unitId);
        if (writer == writers.end()) {
            auto opened = UnitKeyWriter::open(c, unitId);
            if (!opened) {
                added = opened.error();
                return;
            }
            writer = writers.emplace(unitId, *std::move(opened)).first;
        }
        added = writer->second.add(row.integer(1));
    });
    if (!ran) return ran;
    if (!added) return added;
    for (auto& [unitId, writer] : writers) {
        if (auto flushed = writer.flush(); !flushed) return flushed;
    }
    return {};
}

}  // namespace local
