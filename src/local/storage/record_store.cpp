/*
 * Gives each incoming record a key inside its millisecond's range and writes it, with its
 * full-text entry, field values and unit key, under one arrival number. RecordWriter::open gathers
 * the state a load needs; add and addPacked then differ only in who prepared the body, and both
 * end in store. The writer's largest key spans all units, because they share the records table and
 * its key space. A second path refills the full text and field values from bodies already stored.
 */
#include "local/storage/record_store.h"

#include <algorithm>


namespace local {

ravix::Status reindexAllText(Connection& c) {
    auto insert = c.prepare("INSERT INTO record_text (rowid, unit, text) VALUES (?1, ?2, ?3)");
    if (!insert) return insert.error();
    auto& insertText = *insert;
    ravix::Status inserted;
    // Every stored record was read when it arrived; one that no longer reads (it cannot happen
    // short of damage) keeps no words rather than stopping the upgrade.
    auto ran = c.run("SELECT id, unit_id, record_body(body) FROM records", {}, [&](const Row& row) {
        // The row callback cannot stop the query, so after a failed insert the remaining rows are
        // skipped and that first error is returned.
        if (!inserted) return;
        auto parsed = parseRecord(row.view(2));
        std::string_view text = parsed ? std::string_view(parsed->text) : std::string_view();
        inserted = insertText.run({row.integer(0), unitToken(row.integer(1)), text});
    });
    if (!ran) return ran;
    return inserted;
}

ravix::Status reindexAllRecords(Connection& c) {
    if (auto done = reindexAllText(c); !done) return done;
    return indexAllFieldValues(c);
}

ravix::Expected<RecordWriter> RecordWriter::open(Connection& c, std::int64_t unitId) {
    std::int64_t arrival = 0;
    if (auto ran = c.run("UPDATE counters SET value = value + 1 WHERE name = 'arrival' RETURNING value", {},
                         [&](const Row& row) { arrival = row.integer(0); }); !ran) {
        return ran.error();
    }
    // max(id) yields a single null row when the table is empty, which leaves -1 here.
    std::int64_t largestKey = -1;
    if (auto ran = c.run("SELECT max(id) FROM records", {}, [&](const Row& row) {
          if (!row.isNull(0)) largestKey = row.integer(0);
        }); !ran) {
        return ran.error();
    }
    auto values = FieldValueWriter::open(c, unitId);
    if (!values) return values.error();
    auto keys = UnitKeyWriter::open(c, unitId);
    if (!keys) return keys.error();
    auto bodies = BodyPacker::open(c, unitId);
    if (!bodies) return bodies.error();
    // ?5 says whether the body is a compressed frame, kept as a BLOB.
    auto insertRecord = c.prepare(
        "INSERT INTO records (id, unit_id, arrival, body) VALUES (?1, ?2, ?3, iif(?5, CAST(?4 AS BLOB), ?4))");
    auto insertText = c.prepare("INSERT INTO record_text (rowid, unit, text) VALUES (?1, ?2, ?3)");
    auto lastKey = c.prepare("SELECT max(id) FROM records WHERE id BETWEEN ?1 AND ?2");
    for (auto* prepared : {&insertRecord, &insertText, &lastKey}) {
        if (!*prepared) return prepared->error();
    }
    return RecordWriter(unitId, arrival, largestKey, *std::move(insertRecord), *std::move(insertText),
                        *std::move(lastKey), *std::move(values), *std::move(keys), *std::move(bodies));
}

// Finds a free key without reserving it: only store() raises largestKey_, so each key must be
// stored before the next is requested. Say a millisecond owns keys 1000 to 1007. A largest key of
// 900 gives 1000, and 1003 gives 1004. With 5000 the record is older than the newest, so the table
// is asked: a maximum of 1005 there gives 1006, none gives 1000, and 1007 gives 1008, which is
// refused as full.
ravix::Expected<std::int64_t> RecordWriter::nextKey(std::int64_t timeMs) {
    const std::int64_t first = firstKeyOf(timeMs);
    const std::int64_t last = first + (std::int64_t{1} << sequenceBits) - 1;
    if (largestKey_ < first) return first;
    if (largestKey_ < last) return largestKey_ + 1;
    std::int64_t key = first;
    if (auto ran = lastKey_.run({first, last}, [&](const Row& row) {
          if (!row.isNull(0)) key = row.integer(0) + 1;
        }); !ran) {
        return ran.error();
    }
    if (key > last) {
        return "more than " + std::to_string(std::int64_t{1} << sequenceBits) + " records in the millisecond " +
               std::to_string(timeMs);
    }
    return key;
}

ravix::Status RecordWriter::add(std::string_view body, const ParsedRecord& record) {
    auto key = nextKey(record.timeMs);
    if (!key) return key.error();
    // The packed view lasts only until the next pack(), so it is stored at once.
    auto stored = bodies_.pack(body);
    if (!stored) return stored.error();
    return store(*key, *stored, record);
}

ravix::Status RecordWriter::addPacked(StoredBody stored, const ParsedRecord& record) {
    auto key = nextKey(record.timeMs);
    if (!key) return key.error();
    return store(*key, stored, record);
}

ravix::Status RecordWriter::store(std::int64_t id, StoredBody stored, const ParsedRecord& record) {
    if (auto ran = insertRecord_.run({id, unitId_, arrival_, stored.bytes, std::int64_t{stored.packed}}); !ran) {
        return ran.error();
    }
    // removeUnitRecords must supply this same token and text to delete the entry, and gets the
    // text by parsing the stored body again.
    if (auto ran = insertText_.run({id, std::string_view(token_), std::string_view(record.text)}); !ran) {
        return ran.error();
    }
    if (auto added = values_.add(id, record); !added) return added.error();
    if (auto added = keys_.add(id); !added) return added.error();
    // A late record can take a key below the largest, so the maximum must not drop.
    largestKey_ = std::max(largestKey_, id);
    ++count_;
    return {};
}

}  // namespace local
