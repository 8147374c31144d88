// The records side of Store: ingestion, loading a file, searching, and the server's secret.

#include <fstream>

#include "local/records.h"
#include "local/search.h"
#include "local/store.h"
#include "local/store_internal.h"
#include "local/tokens.h"

namespace local {

namespace {

// Lines of a text, split at line feeds.
LineSource linesOf(std::string_view text) {
    // The source keeps its own shrinking view of the text, so the text itself must outlive it. A
    // line feed at the very end adds no empty line, but one in the middle does: "a\n\nb\n" gives
    // "a", "" and "b".
    return [text](std::string_view& line) mutable {
        if (text.empty()) return false;
        auto end = text.find('\n');
        line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        return true;
    };
}

// Turns a count of zero into a failure, so a body without records is not reported as a success; an
// earlier failure passes through unchanged.
Result<std::int64_t> atLeastOne(Result<std::int64_t> stored) {
    if (stored && *stored == 0) {
        return invalid("MissingBody", "the body holds no record: send one JSON object a line");
    }
    return stored;
}

}  // namespace

namespace detail {

Result<LogPage> searchRecords(Connection& c, const Unit& unit, const LogSearch& search) {
    auto index = readIndex(c, unit);
    // A unit without an index can still be searched: the query is then compiled with a null index.
    // Other failures end the search.
    if (!index && index.error().kind != FailureKind::NotFound) return std::move(index.error());
    auto compiled = compileQuery(search.query, index ? &*index : nullptr, unit.id, factsOf(c));
    if (!compiled) return std::move(compiled.error());

    LogPage page;
    // The first page fixes the snapshot and returns it. A caller that passes it back reads the
    // later pages against the same latest arrival, whatever has been stored since.
    if (search.snapshot) {
        page.snapshot = *search.snapshot;
    } else {
        auto latest = latestArrival(c);
        if (!latest) return storageFailure(latest.error());
        page.snapshot = *latest;
    }
    PageScan scan{unit.id, keyRangeOf(search.startTime, search.endTime), search.reverse, page.snapshot, search.limit};
    // The key already delivered is left out, and min and max keep the range from growing past the
    // time limits. With afterKey 500, a reverse scan ends at 499 at the latest and a forward one
    // starts at 501 at the earliest.
    if (search.afterKey && search.reverse) scan.range.last = std::min(scan.range.last, *search.afterKey - 1);
    if (search.afterKey && !search.reverse) scan.range.first = std::max(scan.range.first, *search.afterKey + 1);
    std::int64_t lastKey = 0;
    auto more = scanPage(c, *compiled, scan, [&](std::int64_t key, std::string_view body) {
        page.records.emplace_back(body);
        lastKey = key;
    });
    if (!more) return storageFailure(more.error());
    // Set only when the scan reports more records, so a page without lastKey is the final one.
    if (*more) page.lastKey = lastKey;
    return page;
}

}  // namespace detail

Result<std::int64_t> Store::ingest(Scope scope, std::string_view unitCode, std::string_view lines) {
    return db_.write([&](Connection& c) -> Result<std::int64_t> {
        auto unit = detail::findUnit(c, scope, unitCode);
        if (!unit) return std::move(unit.error());
        return atLeastOne(storeRecordLines(c, unit->id, linesOf(lines)));
    });
}

Result<std::int64_t> Store::loadRecordFile(std::string_view unitCode, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return invalid("UnreadableFile", "cannot read " + path);
    std::string buffer;
    // Each line is a view of the shared buffer and holds only until the next call overwrites it.
    LineSource next = [&](std::string_view& line) {
        if (!std::getline(in, buffer)) return false;
        line = buffer;
        return true;
    };
    return db_.write([&](Connection& c) -> Result<std::int64_t> {
        auto unit = detail::findUnitAnywhere(c, unitCode);
        if (!unit) return std::move(unit.error());
        auto stored = storeRecordLines(c, unit->id, next);
        // getline stops the same way at the end of the file and on a read error, so bad() tells
        // them apart. Checked before atLeastOne, or a failure on the first line would be reported
        // as a missing body.
        if (stored && in.bad()) return invalid("UnreadableFile", "reading " + path + " failed");
        return atLeastOne(std::move(stored));
    });
}

Result<LogPage> Store::searchLogs(Scope scope, std::string_view projectCode, std::string_view unitCode,
                                  const LogSearch& search, Interruption* interruption) {
    return db_.read(
        [&](Connection& c) -> Result<LogPage> {
            auto unit = detail::findUnitIn(c, scope, projectCode, unitCode);
            if (!unit) return std::move(unit.error());
            return detail::searchRecords(c, *unit, search);
        },
        interruption);
}

Result<std::string> Store::secret() {
    // Held through the database work too, so concurrent first calls wait for one lookup and then
    // find the cached value.
    std::lock_guard lock(secretMutex_);
    if (!secret_.empty()) return secret_;
    // The lookup and the insert share one write transaction, and a stored value wins over making a
    // new one.
    auto stored = db_.write([&](Connection& c) -> Result<std::string> {
        std::string value;
        if (auto ran = c.run("SELECT value FROM secrets WHERE name = 'signing'", {},
                             [&](const Row& row) { value = row.text(0); }); !ran) {
            return storageFailure(ran.error());
        }
        if (!value.empty()) return value;
        value = newSecret();
        // An empty value stands for "none stored" above, so it must not be inserted.
        if (value.empty()) return internalFailure("no random bytes for the server's secret");
        if (auto ran = c.run("INSERT INTO secrets (name, value) VALUES ('signing', ?1)", {value}); !ran) {
            return storageFailure(ran.error());
        }
        return value;
    });
    // Only a success is cached; after a failure the next call tries again.
    if (stored) secret_ = *stored;
    return stored;
}

}  // namespace local
