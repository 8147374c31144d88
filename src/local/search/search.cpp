/*
 * Reads one page of a unit's records. LogSearcher::search opens the read transaction and finds the
 * unit, then hands over to searchRecords, which fixes the snapshot, narrows the key range past the
 * last record returned, compiles the query for that range and collects what scanPage yields. The
 * range has to be narrowed before the query is compiled, since the plan's counts are taken from
 * it.
 */
#include "local/search/search.h"

#include <algorithm>

#include "local/search/search_memory.h"
#include "local/storage/unit_lookups.h"

namespace local {

ravix::Expected<std::int64_t> latestArrival(Connection& c) {
    // Stays 0 when the counter has no row.
    std::int64_t arrival = 0;
    if (auto ran = c.run("SELECT value FROM counters WHERE name = 'arrival'", {},
                         [&](const Row& row) { arrival = row.integer(0); }); !ran) {
        return ran.error();
    }
    return arrival;
}

Result<LogPage> searchRecords(Connection& c, const Unit& unit, const LogSearch& search) {
    auto index = readIndex(c, unit);
    // A unit without an index is still searched, its query compiled against a null index; other
    // failures end the search.
    if (!index && index.error().kind != FailureKind::NotFound) return std::move(index.error());

    LogPage page;
    if (search.snapshot) {
        page.snapshot = *search.snapshot;
    } else {
        auto latest = latestArrival(c);
        if (!latest) return storageFailure(latest.error());
        page.snapshot = *latest;
    }
    PageScan scan{unit.id, keyRangeOf(search.startTime, search.endTime), search.reverse, page.snapshot, search.limit};
    // Keys are integers, so one step past the last key neither repeats nor skips a record. With a
    // range of 1000 to 2000 and afterKey 1500, a reverse page reads 1000 to 1499, a forward one
    // 1501 to 2000. The min and max keep an afterKey outside the range from widening it.
    if (search.afterKey && search.reverse) scan.range.last = std::min(scan.range.last, *search.afterKey - 1);
    if (search.afterKey && !search.reverse) scan.range.first = std::max(scan.range.first, *search.afterKey + 1);
    // The plan counts what the page's range holds, not the unit's whole history.
    auto compiled = compileQuery(search.query, index ? &*index : nullptr, unit.id, factsOf(c, scan.range));
    if (!compiled) return std::move(compiled.error());
    std::int64_t lastKey = 0;
    auto more = scanPage(c, *compiled, scan, [&](std::int64_t key, std::string_view body) {
        page.records.emplace_back(body);
        lastKey = key;
    });
    if (!more) return storageFailure(more.error());
    // Left unset on the final page, which is how a caller knows to stop.
    if (*more) page.lastKey = lastKey;
    return page;
}

Result<LogPage> LogSearcher::search(Scope scope, std::string_view projectCode, std::string_view unitCode,
                                    const LogSearch& search, Interruption* interruption) {
    SearchMemory memory(interruption);
    return memory.told(db_.read(
        [&](Connection& c) -> Result<LogPage> {
            auto unit = findUnitIn(c, scope, projectCode, unitCode);
            if (!unit) return std::move(unit.error());
            return searchRecords(c, *unit, search);
        },
        &memory));
}

Result<std::optional<QueryNode>> parseQueryParameter(std::string_view text) {
    auto parsed = parseQuery(text);
    if (!parsed) {
        return invalid("QuerySyntaxError",
                       "query position " + std::to_string(parsed.error().position) + ": " + parsed.error().message,
                       Json{{"position", parsed.error().position}});
    }
    return *std::move(parsed);
}

}  // namespace local
