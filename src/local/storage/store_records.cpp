// The records side of Store: ingestion, loading a file, and the server's secret.

#include <fstream>

#include "local/storage/record_store.h"
#include "local/storage/store.h"
#include "local/storage/lookups.h"
#include "local/storage/tokens.h"

namespace local {

namespace {

// Lines of a text, split at line feeds.
LineSource linesOf(std::string_view text) {
    // The captured view is the source's own position, which is why the lambda is mutable: each
    // call hands out the front line and cuts it off. The lines point into the caller's text, which
    // must outlive the source. "a\n\nb\n" gives "a", "" and "b": a blank line is handed out, but
    // the final line feed adds no empty line after it.
    return [text](std::string_view& line) mutable {
        if (text.empty()) return false;
        auto end = text.find('\n');
        line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        return true;
    };
}

// Turns a successful count of zero into a failure and passes every other result through.
// ingestCollected does not use it, so there a batch without records is simply an outcome of 0.
Result<std::int64_t> atLeastOne(Result<std::int64_t> stored) {
    if (stored && *stored == 0) {
        return invalid("MissingBody", "the body holds no record: send one JSON object a line");
    }
    return stored;
}

// The unit a collector names within a tenant's regions: the one with that code, else the only one
// with that name.
Result<std::int64_t> collectedUnit(Connection& c, std::string_view tenant, const std::string& regions,
                                   std::string_view unit) {
    // One query matches codes and names together, so a unit named like another unit's code comes
    // back beside it. If one unit has the code "x" and a second the name "x", two rows arrive and
    // the flag picks the first unit, with no ambiguity reported.
    std::vector<std::pair<std::int64_t, bool>> found;  // unit id, and whether its code matched
    if (auto ran = c.run("SELECT u.id, u.code = ?3 FROM units u JOIN projects p ON p.id = u.project_id"
                         " WHERE p.tenant = ?1 AND p.region IN (SELECT value FROM json_each(?2))"
                         " AND (u.code = ?3 OR u.name = ?3)",
                         {tenant, std::string_view(regions), unit},
                         [&](const Row& row) { found.emplace_back(row.integer(0), row.integer(1) != 0); });
        !ran) {
        return storageFailure(ran.error());
    }
    for (const auto& [id, byCode] : found) {
        if (byCode) return id;
    }
    // From here on only name matches are left, and a name may be used in several projects.
    if (found.size() > 1) {
        return conflict("AmbiguousUnitName", std::to_string(found.size()) + " log units are named \"" +
                                                 std::string(unit) + "\": name the unit by its code");
    }
    if (found.empty()) {
        return notFound("UnitNotFound", "no log unit of this key's tenant has the code or name \"" +
                                            std::string(unit) + "\" (units are never created by ingestion)");
    }
    return found.front().first;
}

}  // namespace

// All batches are stored in one write, with one outcome each in the order given. A batch whose
// unit cannot be resolved fails the whole call under allOrNothing; otherwise the failure becomes
// its outcome and the next batch follows. Three batches with an unknown unit in the middle then
// give a count, a failure and a count.
Result<std::vector<Result<std::int64_t>>> Store::ingestCollected(std::string_view tenant,
                                                                 const std::vector<std::string>& regions,
                                                                 const std::vector<CollectedLines>& batches,
                                                                 bool allOrNothing) {
    // The region list is the same for each batch, so it is turned into JSON once; collectedUnit
    // takes it apart with json_each.
    const std::string regionList = Json(regions).dump();
    return db_.write([&](Connection& c) -> Result<std::vector<Result<std::int64_t>>> {
        std::vector<Result<std::int64_t>> outcomes;
        for (const auto& batch : batches) {
            auto unit = collectedUnit(c, tenant, regionList, batch.unit);
            if (!unit) {
                if (allOrNothing) return std::move(unit.error());
                outcomes.emplace_back(std::move(unit.error()));
                continue;
            }
            auto stored = storeRecordLines(c, *unit, linesOf(batch.lines));
            // A failure while storing ends the call whatever allOrNothing says, unlike a unit that
            // was not found.
            if (!stored) return std::move(stored.error());
            outcomes.emplace_back(*stored);
        }
        return outcomes;
    }, WriteKind::Bulk);
}

Result<std::int64_t> Store::ingest(Scope scope, std::string_view unitCode, std::string_view lines) {
    return db_.write([&](Connection& c) -> Result<std::int64_t> {
        auto unit = findUnit(c, scope, unitCode);
        if (!unit) return std::move(unit.error());
        return atLeastOne(storeRecordLines(c, unit->id, linesOf(lines)));
    }, WriteKind::Bulk);
}

// Takes no scope: the unit is looked up by its code alone. The file is opened before the write
// begins, so an unreadable path costs no write.
Result<std::int64_t> Store::loadRecordFile(std::string_view unitCode, const std::string& path,
                                           const LineToRecord& asRecord) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return invalid("UnreadableFile", "cannot read " + path);
    // These outlive each call of the source because the line it hands out is a view into one of
    // them. That view holds only until the next call, which overwrites the text.
    std::string buffer, record;
    LineSource next = [&](std::string_view& line) {
        if (!std::getline(in, buffer)) return false;
        // Without a converter the lines are taken to be records already and go on unchanged.
        if (!asRecord) {
            line = buffer;
            return true;
        }
        // A blank text line is no record, as a blank record line is none.
        record = buffer.find_first_not_of(" \t\r") == std::string::npos ? std::string() : asRecord(buffer);
        line = record;
        return true;
    };
    return db_.write([&](Connection& c) -> Result<std::int64_t> {
        auto unit = findUnitAnywhere(c, unitCode);
        if (!unit) return std::move(unit.error());
        auto stored = storeRecordLines(c, unit->id, next);
        // getline stops the same way at the end of the file and on a read error. Without this
        // check a file that broke off halfway would be reported as loaded.
        if (stored && in.bad()) return invalid("UnreadableFile", "reading " + path + " failed");
        return atLeastOne(std::move(stored));
    }, WriteKind::Bulk);
}

// A code takes precedence: names are searched only when no unit has the code. A name shared by two
// units is refused with both codes listed, so the caller can pick one.
Result<UnitHome> Store::unitByCodeOrName(std::string_view codeOrName) {
    return db_.read([&](Connection& c) -> Result<UnitHome> {
        std::vector<UnitHome> found;
        auto collect = [&](const Row& row) { found.push_back({row.text(0), row.text(1), row.text(2)}); };
        // A deleted unit's project keeps no tenant: it is not found.
        const char* select = "SELECT p.tenant, p.region, u.code FROM units u JOIN projects p ON p.id = u.project_id"
                             " WHERE p.tenant <> '' AND ";
        if (auto ran = c.run(std::string(select) + "u.code = ?1", {codeOrName}, collect); !ran) {
            return storageFailure(ran.error());
        }
        if (found.empty()) {
            if (auto ran = c.run(std::string(select) + "u.name = ?1 ORDER BY u.id", {codeOrName}, collect); !ran) {
                return storageFailure(ran.error());
            }
        }
        if (found.empty()) {
            return notFound("UnitNotFound", "no log unit has the code or the name \"" + std::string(codeOrName) + "\"");
        }
        if (found.size() > 1) {
            std::string codes;
            for (const auto& home : found) codes += (codes.empty() ? "" : ", ") + home.code;
            return invalid("AmbiguousUnitName", std::to_string(found.size()) + " log units are named \"" +
                                                    std::string(codeOrName) + "\": name one by its code (" + codes + ")");
        }
        return found.front();
    });
}

// Reads the count kept on each unit's row, so no records are scanned. An unknown project is a
// failure, while a project without units gives an empty list.
Result<std::vector<std::pair<std::string, std::int64_t>>> Store::unitRecordCounts(Scope scope,
                                                                                  std::string_view projectCode) {
    return db_.read([&](Connection& c) -> Result<std::vector<std::pair<std::string, std::int64_t>>> {
        auto project = detail::findProject(c, scope, projectCode);
        if (!project) return std::move(project.error());
        std::vector<std::pair<std::string, std::int64_t>> counts;
        if (auto ran = c.run("SELECT code, record_count FROM units WHERE project_id = ?1 ORDER BY id", {project->id},
                             [&](const Row& row) { counts.emplace_back(row.text(0), row.integer(1)); });
            !ran) {
            return storageFailure(ran.error());
        }
        return counts;
    });
}

// The first call reads or makes the secret, and later calls answer from memory. The lock is held
// across the database write, so callers arriving together wait and get the same value. It is a
// write from the start because it may have to insert.
Result<std::string> Store::secret() {
    std::lock_guard lock(secretMutex_);
    if (!secret_.empty()) return secret_;
    auto stored = db_.write([&](Connection& c) -> Result<std::string> {
        std::string value;
        if (auto ran = c.run("SELECT value FROM secrets WHERE name = 'signing'", {},
                             [&](const Row& row) { value = row.text(0); }); !ran) {
            return storageFailure(ran.error());
        }
        // A stored secret is kept, since signatures made with it would no longer match under a new
        // one.
        if (!value.empty()) return value;
        value = newSecret();
        // newSecret reports a lack of random bytes as an empty text, which must not be stored as
        // the secret.
        if (value.empty()) return internalFailure("no random bytes for the server's secret");
        if (auto ran = c.run("INSERT INTO secrets (name, value) VALUES ('signing', ?1)", {value}); !ran) {
            return storageFailure(ran.error());
        }
        return value;
    });
    // Remembered only after the write succeeded, so a failed attempt is made afresh on the next
    // call.
    if (stored) secret_ = *stored;
    return stored;
}

}  // namespace local
