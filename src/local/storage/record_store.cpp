#include "local/storage/record_store.h"

#include <algorithm>

#include "local/storage/id_lists.h"

namespace local {

namespace {

// has_word_prefix(body, prefix): 1 when a word of the record's full text begins with `prefix`.
void hasWordPrefix(sqlite3_context* context, int, sqlite3_value** arguments) {
    const auto* words = static_cast<const Words*>(sqlite3_user_data(context));
    auto text = [](sqlite3_value* value) {
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
        return std::string_view(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
    };
    const std::string_view prefix = text(arguments[1]);
    auto record = parseRecord(text(arguments[0]));
    bool found = false;
    if (record) {
        auto onWord = [&](std::string_view word) {
            found = word.substr(0, prefix.size()) == prefix;
            return !found;
        };
        words->each(record->text, FTS5_TOKENIZE_DOCUMENT, onWord);
    }
    sqlite3_result_int(context, found ? 1 : 0);
}

}  // namespace

Words::Words(sqlite3* handle) {
    fts5_api* api = nullptr;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, "SELECT fts5(?1)", -1, &statement, nullptr) == SQLITE_OK) {
        sqlite3_bind_pointer(statement, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
        sqlite3_step(statement);
    }
    sqlite3_finalize(statement);
    void* context = nullptr;
    if (!api || api->xFindTokenizer(api, "unicode61", &context, &methods_) != SQLITE_OK) return;
    if (methods_.xCreate(context, nullptr, 0, &tokenizer_) != SQLITE_OK) tokenizer_ = nullptr;
}

Words::~Words() {
    if (tokenizer_) methods_.xDelete(tokenizer_);
}

bool Words::anyIn(std::string_view text) const {
    if (!ready()) return true;
    bool found = false;
    auto onWord = [&](std::string_view) {
        found = true;
        return false;
    };
    each(text, FTS5_TOKENIZE_QUERY, onWord);
    return found;
}

std::optional<std::string> Words::solePrefix(std::string_view text) const {
    if (!ready()) return std::nullopt;
    std::vector<std::string> found;
    auto onWord = [&](std::string_view word) {
        found.emplace_back(word);
        return found.size() < 2;
    };
    each(text, FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX, onWord);
    if (found.size() != 1) return std::nullopt;
    return found.front();
}

int registerWordPrefix(sqlite3* handle) {
    auto words = std::make_unique<Words>(handle);
    if (!words->ready()) return SQLITE_ERROR;
    return sqlite3_create_function_v2(handle, "has_word_prefix", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                      words.release(), hasWordPrefix, nullptr, nullptr,
                                      [](void* words) { delete static_cast<Words*>(words); });
}

std::string unitToken(std::int64_t unitId) { return std::string("u").append(std::to_string(unitId)); }

Expected<FieldValueWriter> FieldValueWriter::open(Connection& c, std::int64_t unitId) {
    std::vector<Field> fields;
    if (auto ran = c.run("SELECT field_name, position, data_type FROM index_fields WHERE unit_id = ?1"
                         " ORDER BY position",
                         {unitId}, [&](const Row& row) {
                             fields.push_back({row.text(0), row.integer(1), row.view(2) == "double"});
                         }); !ran) {
        return ran.error();
    }
    auto number = c.prepare("INSERT INTO field_numbers (unit_id, field, value, first_id, ids)"
                            " VALUES (?1, ?2, ?3, ?4, CAST(?5 AS BLOB))");
    auto text = c.prepare("INSERT INTO field_texts (unit_id, field, value, first_id, ids)"
                          " VALUES (?1, ?2, ?3, ?4, CAST(?5 AS BLOB))");
    for (auto* prepared : {&number, &text}) {
        if (!*prepared) return prepared->error();
    }
    return FieldValueWriter(unitId, std::move(fields), *std::move(number), *std::move(text));
}

Status FieldValueWriter::add(std::int64_t recordId, const ParsedRecord& record) {
    for (const auto& member : record.members) {
        for (std::size_t field = 0; field < fields_.size(); ++field) {
            if (fields_[field].name != member.path || fields_[field].isDouble != member.isNumber) continue;
            auto& waiting = waiting_[field];
            if (member.isNumber) {
                waiting.numbers[member.number].push_back(recordId);
            } else if (auto known = waiting.texts.find(std::string_view(member.text)); known != waiting.texts.end()) {
                known->second.push_back(recordId);
            } else {
                waiting.texts.emplace(member.text, Ids{recordId});
            }
            ++waitingIds_;
        }
    }
    // A bound on what waits in memory, whatever the size of the batch.
    constexpr std::size_t maxWaiting = 200000;
    if (waitingIds_ < maxWaiting) return {};
    return flush();
}

Status FieldValueWriter::flush() {
    Status inserted;
    // fields_ is in position order, so the rows go in as the index sorts them.
    for (std::size_t field = 0; field < fields_.size() && inserted; ++field) {
        auto& waiting = waiting_[field];
        inserted = fields_[field].isDouble
                       ? flushField(fields_[field], waiting.numbers, [](double value) { return SqlValue(value); })
                       : flushField(fields_[field], waiting.texts,
                                    [](const std::string& value) { return SqlValue(std::string_view(value)); });
    }
    for (auto& waiting : waiting_) {
        waiting.numbers.clear();
        waiting.texts.clear();
    }
    waitingIds_ = 0;
    return inserted;
}

template <class Values, class Insert>
Status FieldValueWriter::flushField(const Field& field, Values& values, Insert sqlValue) {
    std::vector<typename Values::value_type*> sorted;
    sorted.reserve(values.size());
    for (auto& entry : values) sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    for (auto* entry : sorted) {
        if (auto done = insertRows(field, sqlValue(entry->first), entry->second); !done) return done;
    }
    return {};
}

Status FieldValueWriter::insertRows(const Field& field, const SqlValue& value, Ids& ids) {
    // Records mostly arrive in time order, and so already sorted.
    if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // One row for each run of records with the same value that a list holds, so that a row stays
    // within its page and a search reads only the lists near its range.
    Statement& insert = field.isDouble ? insertNumber_ : insertText_;
    return writeIdLists(ids, [&](std::int64_t first, std::string_view packed) {
        return insert.run({unitId_, field.position, value, first, packed});
    });
}

Status indexFieldValues(Connection& c, std::int64_t unitId) {
    for (const char* sql :
         {"DELETE FROM field_numbers WHERE unit_id = ?1", "DELETE FROM field_texts WHERE unit_id = ?1"}) {
        if (auto ran = c.run(sql, {unitId}); !ran) return ran.error();
    }
    auto opened = FieldValueWriter::open(c, unitId);
    if (!opened) return opened.error();
    auto& values = *opened;
    Status added;
    auto ran = c.run("SELECT id, record_body(body) FROM records WHERE unit_id = ?1", {unitId}, [&](const Row& row) {
        if (!added) return;
        auto parsed = parseRecord(row.view(1));
        if (parsed) added = values.add(row.integer(0), *parsed);
    });
    if (!ran) return ran;
    if (!added) return added;
    return values.flush();
}

Status indexAllFieldValues(Connection& c) {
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

Status reindexAllText(Connection& c) {
    auto insert = c.prepare("INSERT INTO record_text (rowid, unit, text) VALUES (?1, ?2, ?3)");
    if (!insert) return insert.error();
    auto& insertText = *insert;
    Status inserted;
    // Every stored record was read when it arrived; one that no longer reads (it cannot happen
    // short of damage) keeps no words rather than stopping the upgrade.
    auto ran = c.run("SELECT id, unit_id, record_body(body) FROM records", {}, [&](const Row& row) {
        if (!inserted) return;
        auto parsed = parseRecord(row.view(2));
        std::string_view text = parsed ? std::string_view(parsed->text) : std::string_view();
        inserted = insertText.run({row.integer(0), unitToken(row.integer(1)), text});
    });
    if (!ran) return ran;
    return inserted;
}

Status reindexAllRecords(Connection& c) {
    if (auto done = reindexAllText(c); !done) return done;
    return indexAllFieldValues(c);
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
Expected<std::vector<ValueGroup>> valuesReachingFar(Connection& c, const std::string& table, bool numbers) {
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
Status rewriteValueLists(Connection& c, const std::string& table, bool numbers, const ValueGroup& group) {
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
    std::sort(all.begin(), all.end());
    auto insert = c.prepare("INSERT INTO " + table + " (unit_id, field, value, first_id, ids)"
                            " VALUES (?1, ?2, ?3, ?4, CAST(?5 AS BLOB))");
    if (!insert) return insert.error();
    return writeIdLists(all, [&](std::int64_t first, std::string_view packed) {
        return insert->run({key[0], key[1], key[2], first, packed});
    });
}

}  // namespace

Status boundAllValueLists(Connection& c) {
    for (bool numbers : {true, false}) {
        const std::string table = numbers ? "field_numbers" : "field_texts";
        auto groups = valuesReachingFar(c, table, numbers);
        if (!groups) return groups.error();
        for (const auto& group : *groups) {
            if (auto rewritten = rewriteValueLists(c, table, numbers, group); !rewritten) return rewritten;
        }
    }
    return {};
}

Expected<RecordWriter> RecordWriter::open(Connection& c, std::int64_t unitId) {
    std::int64_t arrival = 0;
    if (auto ran = c.run("UPDATE counters SET value = value + 1 WHERE name = 'arrival' RETURNING value", {},
                         [&](const Row& row) { arrival = row.integer(0); }); !ran) {
        return ran.error();
    }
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

Expected<std::int64_t> RecordWriter::nextKey(std::int64_t timeMs) {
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

Status RecordWriter::add(std::string_view body, const ParsedRecord& record) {
    auto key = nextKey(record.timeMs);
    if (!key) return key.error();
    auto stored = bodies_.pack(body);
    if (!stored) return stored.error();
    return store(*key, *stored, record);
}

Status RecordWriter::addPacked(StoredBody stored, const ParsedRecord& record) {
    auto key = nextKey(record.timeMs);
    if (!key) return key.error();
    return store(*key, stored, record);
}

Status RecordWriter::store(std::int64_t id, StoredBody stored, const ParsedRecord& record) {
    if (auto ran = insertRecord_.run({id, unitId_, arrival_, stored.bytes, std::int64_t{stored.packed}}); !ran) {
        return ran.error();
    }
    if (auto ran = insertText_.run({id, std::string_view(token_), std::string_view(record.text)}); !ran) {
        return ran.error();
    }
    if (auto added = values_.add(id, record); !added) return added.error();
    if (auto added = keys_.add(id); !added) return added.error();
    largestKey_ = std::max(largestKey_, id);
    ++count_;
    return {};
}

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
Expected<std::optional<std::int64_t>> nextUnitKey(Connection& c, std::int64_t unitId, std::int64_t fromKey) {
    const std::string match = "unit : \"" + unitToken(unitId) + "\"";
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
Expected<UnitRead> unitRecordsFrom(Connection& c, Statement& readKeys, std::int64_t unitId, std::int64_t fromKey) {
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
Expected<RecordStep> stepThroughUnit(Connection& c, std::int64_t unitId, std::int64_t fromKey,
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

Expected<RecordStep> removeUnitRecords(Connection& c, std::int64_t unitId, std::int64_t fromKey,
                                       const StepBudget& budget) {
    // A contentless full-text table forgets a row only when told the words it indexed.
    auto forget = c.prepare("INSERT INTO record_text (record_text, rowid, unit, text) VALUES ('delete', ?1, ?2, ?3)");
    auto erase = c.prepare("DELETE FROM records WHERE id = ?1");
    for (auto* prepared : {&forget, &erase}) {
        if (!*prepared) return prepared->error();
    }
    const std::string token = unitToken(unitId);
    return stepThroughUnit(c, unitId, fromKey, budget, [&](const UnitRecord& record) -> Status {
        auto parsed = parseRecord(record.body);
        std::string_view text = parsed ? std::string_view(parsed->text) : std::string_view();
        if (auto ran = forget->run({record.id, std::string_view(token), text}); !ran) return ran;
        return erase->run({record.id});
    });
}

Expected<FieldValueWriter> FieldValueWriter::openField(Connection& c, std::int64_t unitId, std::int64_t slot) {
    auto opened = open(c, unitId);
    if (!opened) return opened;
    auto& fields = opened->fields_;
    fields.erase(std::remove_if(fields.begin(), fields.end(), [&](const Field& field) { return field.position != slot; }),
                 fields.end());
    opened->waiting_.resize(fields.size());
    return opened;
}

Expected<RecordStep> indexFieldValues(Connection& c, std::int64_t unitId, const IndexedField& field,
                                      std::int64_t arrival, std::int64_t fromKey, const StepBudget& budget) {
    auto opened = FieldValueWriter::openField(c, unitId, field.slot);
    if (!opened) return opened.error();
    auto& values = *opened;
    auto step = stepThroughUnit(c, unitId, fromKey, budget, [&](const UnitRecord& record) -> Status {
        if (record.arrival > arrival) return {};
        // Every stored record was read when it arrived; one that no longer reads keeps no values.
        auto parsed = parseRecord(record.body);
        return parsed ? values.add(record.id, *parsed) : Status{};
    });
    if (!step) return step;
    if (auto flushed = values.flush(); !flushed) return flushed.error();
    return step;
}

Expected<std::int64_t> removeFieldValues(Connection& c, std::int64_t unitId, std::optional<std::int64_t> slot,
                                         std::int64_t limit) {
    std::int64_t removed = 0;
    for (const char* table : {"field_numbers", "field_texts"}) {
        if (removed >= limit) break;
        const std::string field = slot ? " AND field = ?3" : "";
        const std::string sql = std::string("DELETE FROM ") + table + " WHERE unit_id = ?1" + field +
                                " AND (field, value, first_id) IN (SELECT field, value, first_id FROM " + table +
                                " WHERE unit_id = ?1" + field + " LIMIT ?2)";
        std::vector<SqlValue> values = {unitId, limit - removed};
        if (slot) values.emplace_back(*slot);
        if (auto ran = c.run(sql, values); !ran) return ran.error();
        removed += c.changes();
    }
    return removed;
}

}  // namespace local
