#include "local/search/search_scan.h"

#include <algorithm>
#include <limits>

#include "local/search/search_keys.h"
#include "local/storage/words.h"

namespace local {

namespace {

// The SQL of one page and its values: "?" of the filter come after the numbered ones.
struct PageSql {
    std::string sql;
    std::vector<SqlValue> values;
};

// The values every page binds first: ?1 the page's size and one more, then the match (when there
// is one), the key range, the unit and the snapshot.
std::vector<SqlValue> pageValues(const PageScan& scan, const std::string* match) {
    std::vector<SqlValue> values = {scan.limit + 1};
    if (match) values.push_back(std::string_view(*match));
    for (SqlValue value : {SqlValue(scan.range.first), SqlValue(scan.range.last), SqlValue(scan.unitId),
                           SqlValue(scan.snapshot)}) {
        values.push_back(value);
    }
    return values;
}

// Adds the filter and the order of the page's records.
void finishPage(PageSql& page, const CompiledQuery& query, const PageScan& scan, const char* key) {
    if (!query.filter.empty()) page.sql += " AND " + query.filter;
    for (const auto& value : query.filterValues) page.values.push_back(sqlValueOf(value));
    page.sql += " ORDER BY ";
    page.sql += key;
    if (scan.reverse) page.sql += " DESC";
    page.sql += " LIMIT ?1";
}

// Whether keys that the indexes list for the query are the query's records already, or only
// candidates that the filter must check.
enum class KeysAre { Matches, Candidates };

// Reads the records of `keys` (in the page's order) that are in the unit, pinned and (candidates)
// meet the filter, until the page is whole; true when more records follow. The keys go in
// batches, each one statement, so that what the filter gathers once (the keys of a rare term) is
// gathered once a batch; a batch twice the one before when the filter turned too many away.
ravix::Expected<bool> readByKeys(Connection& c, const CompiledQuery& query, const PageScan& scan, const Keys& keys,
                          KeysAre keysAre, std::int64_t limit,
                          const std::function<void(std::int64_t, std::string_view)>& onRecord) {
    const bool filtered = keysAre == KeysAre::Candidates && !query.filter.empty();
    std::string sql = "SELECT r.id, record_body(r.body) FROM json_each(?1) k CROSS JOIN records r ON r.id = k.value"
                      " WHERE r.unit_id = ?2 AND r.arrival <= ?3";
    if (filtered) sql += " AND " + query.filter;
    sql += " ORDER BY k.key";
    auto read = c.prepare(sql);
    if (!read) return read.error();
    std::string batch;
    std::vector<SqlValue> values = {std::string_view(), scan.unitId, scan.snapshot};
    if (filtered) {
        for (const auto& value : query.filterValues) values.push_back(sqlValueOf(value));
    }
    std::int64_t seen = 0;
    std::size_t size = static_cast<std::size_t>(std::max<std::int64_t>(limit + 1, 16));
    for (std::size_t done = 0; done < keys.size() && seen <= limit; size *= 2) {
        batch = keyArray(keys, done, size, scan.reverse);
        done = std::min(keys.size(), done + size);
        values[0] = std::string_view(batch);
        auto ran = read->run(values, [&](const Row& row) {
            if (++seen <= limit) onRecord(row.integer(0), row.view(1));
        });
        if (!ran) return ran.error();
    }
    return seen > limit;
}

// Few candidates: their keys in the page's range, sorted, then the records read by key until the
// page is whole, instead of the whole time range.
ravix::Expected<bool> candidatePage(Connection& c, const CompiledQuery& query, const PageScan& scan,
                             const std::function<void(std::int64_t, std::string_view)>& onRecord) {
    // Its "?" come after the numbered ones in the text, so they get their numbers here: ?3 on.
    std::string numbered;
    int next = 3;
    for (char ch : query.candidates) {
        numbered += ch;
        if (ch == '?') numbered += std::to_string(next++);
    }
    std::vector<SqlValue> values = {scan.range.first, scan.range.last};
    for (const auto& value : query.candidateValues) values.push_back(sqlValueOf(value));
    Keys keys;
    auto ran = c.run("SELECT DISTINCT id FROM (" + numbered + ") WHERE id BETWEEN ?1 AND ?2 ORDER BY id", values,
                     [&](const Row& row) { keys.push_back(row.integer(0)); });
    if (!ran) return ran.error();
    return readByKeys(c, query, scan, keys, KeysAre::Candidates, scan.limit, onRecord);
}

// With `wordPrefix`, only records with a word that begins with it.
PageSql matchPage(const CompiledQuery& query, const PageScan& scan, const std::string& match,
                  const std::string* wordPrefix = nullptr) {
    // The full-text index hands out record keys in order, so the first page costs what it returns.
    // Without words to look for, the unit's own token lists its records: records keep no other
    // index by unit.
    PageSql page{"SELECT r.id, record_body(r.body) FROM record_text JOIN records r ON r.id = record_text.rowid"
                 " WHERE record_text MATCH ?2 AND record_text.rowid BETWEEN ?3 AND ?4 AND r.unit_id = ?5"
                 " AND r.arrival <= ?6",
                 pageValues(scan, &match)};
    if (wordPrefix) {
        page.sql += " AND has_word_prefix(record_body(r.body), ?7)";
        page.values.push_back(std::string_view(*wordPrefix));
    }
    finishPage(page, query, scan, "record_text.rowid");
    return page;
}

// Records read, at most, while a page is sought without the prefix term: a page of a common prefix
// fills long before, and a rare one costs little more than the index's own answer.
constexpr std::int64_t probedRecordsLimit = 1000;

// The key of the last record a probe reads: the `reach`-th that `match` lists in the range, in
// the page's order; nullopt when the range holds fewer.
ravix::Expected<std::optional<std::int64_t>> probeBoundary(Connection& c, const std::string& match, const PageScan& scan,
                                                    std::int64_t reach) {
    std::string sql = "SELECT rowid FROM record_text WHERE record_text MATCH ?1 AND rowid BETWEEN ?2 AND ?3"
                      " ORDER BY rowid";
    if (scan.reverse) sql += " DESC";
    sql += " LIMIT 1 OFFSET ?4";
    std::optional<std::int64_t> boundary;
    auto ran = c.run(sql, {std::string_view(match), scan.range.first, scan.range.last, reach - 1},
                     [&](const Row& row) { boundary = row.integer(0); });
    if (!ran) return ran.error();
    return boundary;
}

// A record of a page read ahead, kept until the page is known to be whole.
struct HeldRecord {
    std::int64_t key;
    std::string body;
};

// The page sought among the first records of the probe's match: nullopt when they did not make
// it whole, and the index must answer; otherwise whether more records follow.
ravix::Expected<std::optional<bool>> probePage(Connection& c, const CompiledQuery& query, const PageScan& scan,
                                        const std::function<void(std::int64_t, std::string_view)>& onRecord) {
    // A page as long as the probe's reach is rarely made whole by it: the index answers at once.
    if (scan.limit >= probedRecordsLimit) return std::optional<bool>();
    auto boundary = probeBoundary(c, query.probeMatch, scan, probedRecordsLimit);
    if (!boundary) return boundary.error();
    PageScan probe = scan;
    if (*boundary) (scan.reverse ? probe.range.first : probe.range.last) = **boundary;
    std::vector<HeldRecord> held;
    auto page = matchPage(query, probe, query.probeMatch, &query.probePrefix);
    auto ran = c.run(page.sql, page.values, [&](const Row& row) { held.push_back({row.integer(0), row.text(1)}); });
    if (!ran) return ran.error();
    // A page is whole with one record past it: every record before its last was read. Without a
    // boundary, the probe read every record of the range, so a short page is whole as well.
    const bool more = static_cast<std::int64_t>(held.size()) > scan.limit;
    if (!more && *boundary) return std::optional<bool>();
    for (std::size_t at = 0; at < held.size() && static_cast<std::int64_t>(at) < scan.limit; ++at) {
        onRecord(held[at].key, held[at].body);
    }
    return std::optional<bool>(more);
}

// Calls onRecord for each record `page` reads, up to `limit`; how many it read.
ravix::Expected<std::int64_t> readPage(Connection& c, const PageSql& page, std::int64_t limit,
                                const std::function<void(std::int64_t, std::string_view)>& onRecord) {
    std::int64_t seen = 0;
    auto ran = c.run(page.sql, page.values, [&](const Row& row) {
        if (++seen <= limit) onRecord(row.integer(0), row.view(1));
    });
    if (!ran) return ran.error();
    return seen;
}

// The stretch of `rest` that a step of `span` keys covers from where the page goes on.
KeyRange stepOf(const KeyRange& rest, std::int64_t span, bool reverse) {
    if (span > rest.last - rest.first) return rest;
    return reverse ? KeyRange{rest.last - span + 1, rest.last} : KeyRange{rest.first, rest.first + span - 1};
}

// Each step past the first spans four times the one before: a range without a match costs at most
// a third more than reading its keys at once.
constexpr std::int64_t stepGrowth = 4;

// Where a page of a query that the indexes answer begins, and the span of keys of its first step.
struct FirstStep {
    std::int64_t from;
    std::int64_t span;
};

// The first step spans `windows` times the keys of the range's first `window` records, from the
// first of them on (the range may begin long before its first record); the whole range when it
// holds fewer records. nullopt: the range holds none.
ravix::Expected<std::optional<FirstStep>> firstStepOf(Connection& c, const PageScan& scan, std::int64_t window,
                                                     std::int64_t windows) {
    const std::string every = unitMatch(scan.unitId);
    auto first = probeBoundary(c, every, scan, 1);
    if (!first) return first.error();
    if (!*first) return std::optional<FirstStep>();
    auto boundary = probeBoundary(c, every, scan, window);
    if (!boundary) return boundary.error();
    constexpr std::int64_t whole = std::numeric_limits<std::int64_t>::max();
    if (!*boundary) return std::optional<FirstStep>(FirstStep{**first, whole});
    const std::int64_t windowSpan = scan.reverse ? **first - **boundary : **boundary - **first;
    const std::int64_t span = windowSpan < whole / windows - 1 ? (windowSpan + 1) * windows : whole;
    return std::optional<FirstStep>(FirstStep{**first, span});
}

// A filtered page read in time order through a window of the range's first records; when those
// do not fill it, the rest of the range's matches come from the keys the indexes list for them.
// With steps, the keys are read from the range's first record on a step at a time, the window's
// records among them, and no record is read but those of the page.
ravix::Expected<bool> windowThenKeys(Connection& c, const CompiledQuery& query, const PageScan& scan,
                              const std::function<void(std::int64_t, std::string_view)>& onRecord) {
    PageScan rest = scan;
    std::int64_t found = 0;
    // Without a window or steps, one step reads the keys of the whole range.
    std::int64_t span = std::numeric_limits<std::int64_t>::max();
    if (query.scanWindow > 0 && query.keyStepWindows > 0) {
        auto first = firstStepOf(c, scan, query.scanWindow * scan.limit, query.keyStepWindows);
        if (!first) return first.error();
        if (!*first) return false;
        (scan.reverse ? rest.range.last : rest.range.first) = (*first)->from;
        span = (*first)->span;
    } else if (query.scanWindow > 0) {
        const std::string every = unitMatch(scan.unitId);
        auto boundary = probeBoundary(c, every, scan, query.scanWindow * scan.limit);
        if (!boundary) return boundary.error();
        PageScan window = scan;
        if (*boundary) (scan.reverse ? window.range.first : window.range.last) = **boundary;
        auto seen = readPage(c, matchPage(query, window, every), scan.limit, onRecord);
        if (!seen) return seen.error();
        // Without a boundary the window held the whole range.
        if (*seen > scan.limit || !*boundary) return *seen > scan.limit;
        found = *seen;
        if (scan.reverse) {
            rest.range.last = **boundary - 1;
        } else {
            rest.range.first = **boundary + 1;
        }
    }
    auto counted = [&](std::int64_t key, std::string_view body) {
        ++found;
        onRecord(key, body);
    };
    while (!rest.range.empty()) {
        PageScan step = rest;
        step.range = stepOf(rest.range, span, scan.reverse);
        KeySets sets(c, scan.unitId, query.keyIndex.get(), step.range, nullptr);
        auto keys = sets.of(*query.keyQuery);
        if (!keys) return keys.error().message;
        // With the page whole, the step still says whether a record follows it.
        auto more = readByKeys(c, query, step, *keys, KeysAre::Matches, scan.limit - found, counted);
        if (!more) return more.error();
        if (*more) return true;
        if (step.range.first == rest.range.first && step.range.last == rest.range.last) break;
        (scan.reverse ? rest.range.last : rest.range.first) =
            scan.reverse ? step.range.first - 1 : step.range.last + 1;
        span = span > std::numeric_limits<std::int64_t>::max() / stepGrowth ? std::numeric_limits<std::int64_t>::max()
                                                                            : span * stepGrowth;
    }
    return false;
}

}  // namespace

ravix::Expected<bool> scanPage(Connection& c, const CompiledQuery& query, const PageScan& scan,
                        const std::function<void(std::int64_t key, std::string_view body)>& onRecord) {
    if (scan.range.empty() || scan.limit <= 0) return false;
    if (query.candidates.empty() && !query.probePrefix.empty()) {
        auto probed = probePage(c, query, scan, onRecord);
        if (!probed) return probed.error();
        if (*probed) return **probed;
    }
    if (!query.candidates.empty()) return candidatePage(c, query, scan, onRecord);
    if (query.keyQuery) return windowThenKeys(c, query, scan, onRecord);
    const std::string match = query.match.empty() ? unitMatch(scan.unitId) : query.match;
    auto seen = readPage(c, matchPage(query, scan, match), scan.limit, onRecord);
    if (!seen) return seen.error();
    return *seen > scan.limit;
}

}  // namespace local
