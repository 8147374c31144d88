/*
 * Keeps, for each value of an indexed field, rows of packed lists naming the records that hold it.
 * A writer opened for one unit gathers record ids by field and value in add and turns them into
 * rows in flush; add flushes by itself only at a size bound, so callers finish with flush. The
 * refills run that same writer over stored records, while bounding old lists and removing rows
 * work on the tables directly. Numbers and texts have separate tables but share the list format.
 */
#include "local/storage/field_values.h"

#include <algorithm>

#include "local/storage/id_lists.h"

namespace local {

ravix::Expected<FieldValueWriter> FieldValueWriter::open(Connection& c, std::int64_t unitId) {
    std::vector<Field> fields;
    // The order of this query becomes the order of fields_, which flush relies on. Types other
    // than double are indexed as texts.
    if (auto ran = c.run("SELECT field_name, position, data_type FROM index_fields WHERE unit_id = ?1"
                         " ORDER BY position",
                         {unitId}, [&](const Row& row) {
                             fields.push_back({row.text(0), row.integer(1), row.view(2) == "double"});
                         }); !ran) {
        return ran.error();
    }
    // The list is passed as a string view; the cast stores it as a blob, the only type that
    // idsFilter unpacks.
    auto number = c.prepare("INSERT INTO field_numbers (unit_id, field, value, first_id, ids)"
                            " VALUES (?1, ?2, ?3, ?4, CAST(?5 AS BLOB))");
    auto text = c.prepare("INSERT INTO field_texts (unit_id, field, value, first_id, ids)"
                          " VALUES (?1, ?2, ?3, ?4, CAST(?5 AS BLOB))");
    for (auto* prepared : {&number, &text}) {
        if (!*prepared) return prepared->error();
    }
    return FieldValueWriter(unitId, std::move(fields), *std::move(number), *std::move(text));
}

ravix::Expected<FieldValueWriter> FieldValueWriter::openField(Connection& c, std::int64_t unitId, std::int64_t slot) {
    auto opened = open(c, unitId);
    if (!opened) return opened;
    auto& fields = opened->fields_;
    fields.erase(std::remove_if(fields.begin(), fields.end(), [&](const Field& field) { return field.position != slot; }),
                 fields.end());
    // waiting_ matches fields_ by index, so it shrinks with it. All its entries are still empty,
    // so it does not matter which ones go.
    opened->waiting_.resize(fields.size());
    return opened;
}

ravix::Status FieldValueWriter::add(std::int64_t recordId, const ParsedRecord& record) {
    for (const auto& member : record.members) {
        for (std::size_t field = 0; field < fields_.size(); ++field) {
            // Type and path must both match, so a number under a text field is not indexed. The
            // loop goes on after a match, since one path may be listed in several fields.
            if (fields_[field].name != member.path || fields_[field].isDouble != member.isNumber) continue;
            auto& waiting = waiting_[field];
            if (member.isNumber) {
                waiting.numbers[member.number].push_back(recordId);
            } else if (auto known = waiting.texts.find(std::string_view(member.text)); known != waiting.texts.end()) {
                known->second.push_back(recordId);
            } else {
                waiting.texts.emplace(member.text, Ids{recordId});
            }
            // Counts ids, not records: with four indexed members in each record, the bound of
            // 200000 is met at the 50000th record.
            ++waitingIds_;
        }
    }
    // A bound on what waits in memory, whatever the size of the batch.
    constexpr std::size_t maxWaiting = 200000;
    if (waitingIds_ < maxWaiting) return {};
    return flush();
}

ravix::Status FieldValueWriter::flush() {
    ravix::Status inserted;
    // fields_ is in position order, so the rows go in as the index sorts them.
    for (std::size_t field = 0; field < fields_.size() && inserted; ++field) {
        auto& waiting = waiting_[field];
        inserted = fields_[field].isDouble
                       ? flushField(fields_[field], waiting.numbers, [](double value) { return SqlValue(value); })
                       : flushField(fields_[field], waiting.texts,
                                    [](const std::string& value) { return SqlValue(std::string_view(value)); });
    }
    // Emptied after a failed insert too, so a later flush does not try the same values again.
    for (auto& waiting : waiting_) {
        waiting.numbers.clear();
        waiting.texts.clear();
    }
    waitingIds_ = 0;
    return inserted;
}

template <class Values, class Insert>
ravix::Status FieldValueWriter::flushField(const Field& field, Values& values, Insert sqlValue) {
    // A hash map has no order, so pointers to its entries are sorted, which spares moving or
    // copying the id lists.
    std::vector<typename Values::value_type*> sorted;
    sorted.reserve(values.size());
    for (auto& entry : values) sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    for (auto* entry : sorted) {
        if (auto done = insertRows(field, sqlValue(entry->first), entry->second); !done) return done;
    }
    return {};
}

ravix::Status FieldValueWriter::insertRows(const Field& field, const SqlValue& value, Ids& ids) {
    // Records mostly arrive in time order, and so already sorted.
    if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
    // A record that repeats a member with the same value is here twice. IdReader takes a repeated
    // key for damage, so ids 7, 7, 9 must become 7, 9 before they are packed.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // One row for each run of records with the same value that a list holds, so that a row stays
    // within its page and a search reads only the lists near its range.
    Statement& insert = field.isDouble ? insertNumber_ : insertText_;
    // For 300 ids within one hour this writes three rows, of 128, 128 and 44 ids, each under its
    // own first id.
    return writeIdLists(ids, [&](std::int64_t first, std::string_view packed) {
        return insert.run({unitId_, field.position, value, first, packed});
    });
}

ravix::Status indexFieldValues(Connection& c, std::int64_t unitId) {
    for (const char* sql :
         {"DELETE FROM field_numbers WHERE unit_id = ?1", "DELETE FROM field_texts WHERE unit_id = ?1"}) {
        if (auto ran = c.run(sql, {unitId}); !ran) return ran.error();
    }
    auto opened = FieldValueWriter::open(c, unitId);
    if (!opened) return opened.error();
    auto& values = *opened;
    ravix::Status added;
    auto ran = c.run("SELECT id, record_body(body) FROM records WHERE unit_id = ?1", {unitId}, [&](const Row& row) {
        // The callback has no result to end the query with, so after a failed add the remaining
        // rows are passed over.
        if (!added) return;
        auto parsed = parseRecord(row.view(1));
        // A body that does not parse adds no values and does not fail the refill.
        if (parsed) added = values.add(row.integer(0), *parsed);
    });
    if (!ran) return ran;
    if (!added) return added;
    return values.flush();
}

ravix::Status indexAllFieldValues(Connection& c) {
    // Collected first, so that this query has ended before the refills begin to write.
    std::vector<std::int64_t> units;
    if (auto ran = c.run("SELECT unit_id FROM unit_indexes", {},
                         [&](const Row& row) { units.push_back(row.integer(0)); }); !ran) {
        return ran.error();
    }
    for (auto unit : units) {
        if (auto done = indexFieldValues(c, unit); !done) return done.error();
    }
    return {};
}

namespace {

// One value of an indexed field in a value table: a number of field_numbers, a text of field_texts.
struct ValueGroup {
    std::int64_t unitId;
    std::int64_t field;
    double number;
    std::string text;
};

// The values of `table` with a list that reaches further than a list now may.
ravix::Expected<std::vector<ValueGroup>> valuesReachingFar(Connection& c, const std::string& table, bool numbers) {
    std::vector<ValueGroup> groups;
    std::vector<std::int64_t> ids;
    auto sameAs = [&](const ValueGroup& group, const Row& row) {
        return group.unitId == row.integer(0) && group.field == row.integer(1) &&
               (numbers ? group.number == row.real(2) : group.text == row.view(2));
    };
    auto ran = c.run("SELECT unit_id, field, value, ids FROM " + table, {}, [&](const Row& row) {
        // A damaged list stays as it is, for a search to report.
        if (!unpackIdsInto(row.view(3), ids) || ids.empty() || ids.back() - ids.front() < keyListSpan) return;
        if (!groups.empty() && sameAs(groups.back(), row)) return;
        groups.push_back({row.integer(0), row.integer(1), numbers ? row.real(2) : 0.0,
                          numbers ? std::string() : row.text(2)});
    });
    if (!ran) return ran.error();
    return groups;
}

// Writes one value's lists again, bounded.
ravix::Status rewriteValueLists(Connection& c, const std::string& table, bool numbers, const ValueGroup& group) {
    const std::string where = " WHERE unit_id = ?1 AND field = ?2 AND value = ?3";
    const std::vector<SqlValue> key = {group.unitId, group.field,
                                       numbers ? SqlValue(group.number) : SqlValue(std::string_view(group.text))};
    std::vector<std::int64_t> all;
    std::vector<std::int64_t> ids;
    auto ran = c.run("SELECT ids FROM " + table + where, key, [&](const Row& row) {
        if (unpackIdsInto(row.view(0), ids)) all.insert(all.end(), ids.begin(), ids.end());
    });
    if (!ran) return ran;
    if (auto removed = c.run("DELETE FROM " + table + where, key); !removed) return removed;
    // The query sets no order and each list rises only within itself, while cutting and packing
    // need rising keys.
    std::sort(all.begin(), all.end());
    auto insert = c.prepare("INSERT INTO " + table + " (unit_id, field, value, first_id, ids)"
                            " VALUES (?1, ?2, ?3, ?4, CAST(?5 AS BLOB))");
    if (!insert) return insert.error();
    return writeIdLists(all, [&](std::int64_t first, std::string_view packed) {
        return insert->run({key[0], key[1], key[2], first, packed});
    });
}

}  // namespace

ravix::Status boundAllValueLists(Connection& c) {
    for (bool numbers : {true, false}) {
        const std::string table = numbers ? "field_numbers" : "field_texts";
        // The whole table is searched before the first rewrite, so no rows are replaced under a
        // running scan.
        auto groups = valuesReachingFar(c, table, numbers);
        if (!groups) return groups.error();
        for (const auto& group : *groups) {
            if (auto rewritten = rewriteValueLists(c, table, numbers, group); !rewritten) return rewritten;
        }
    }
    return {};
}

ravix::Expected<std::int64_t> removeFieldValues(Connection& c, std::int64_t unitId, std::optional<std::int64_t> slot,
                                         std::int64_t limit) {
    std::int64_t removed = 0;
    for (const char* table : {"field_numbers", "field_texts"}) {
        // Both tables share one limit: of 1000, with 400 rows gone from field_numbers, 600 are
        // left for field_texts. Stopping here also keeps a negative LIMIT, which SQLite reads as
        // no limit, out of the statement.
        if (removed >= limit) break;
        const std::string field = slot ? " AND field = ?3" : "";
        // The rows are picked in a subquery because SQLite accepts LIMIT on DELETE itself only
        // when built with that option.
        const std::string sql = std::string("DELETE FROM ") + table + " WHERE unit_id = ?1" + field +
                                " AND (field, value, first_id) IN (SELECT field, value, first_id FROM " + table +
                                " WHERE unit_id = ?1" + field + " LIMIT ?2)";
        std::vector<SqlValue> values = {unitId, limit - removed};
        // ?3 stands in the statement only when a slot is given, so its value comes last.
        if (slot) values.emplace_back(*slot);
        if (auto ran = c.run(sql, values); !ran) return ran.error();
        removed += c.changes();
    }
    return removed;
}

}  // namespace local
