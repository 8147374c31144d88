#pragma once
// Storing and removing a unit's records together with their full-text entries and field values.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "local/records/record.h"
#include "local/storage/db.h"
#include "local/storage/store.h"
#include "local/storage/record_bodies.h"
#include "local/storage/unit_keys.h"

namespace local {

// The default tokenizer of the full-text table, asked directly: the words it makes of a text are
// the words the index holds, folded as it folds them. One serves one thread.
class Words {
public:
    explicit Words(sqlite3* handle);
    ~Words();
    Words(const Words&) = delete;
    Words& operator=(const Words&) = delete;

    // False when SQLite offers no tokenizer; then every text reads as holding words.
    bool ready() const { return tokenizer_ != nullptr; }

    // True when the index keeps at least one word of `text` (letters and digits of any script make
    // words; symbols, emoji and punctuation are dropped).
    bool anyIn(std::string_view text) const;

    // The one word the index makes of `text` as a prefix in a query, folded as it folds words ("Ab"
    // gives "ab"); nullopt when it makes none or several.
    std::optional<std::string> solePrefix(std::string_view text) const;

    // Calls onWord(word) for each word of `text` until it returns false; `flags` says whether the
    // text is a record's (FTS5_TOKENIZE_DOCUMENT) or a query's.
    template <class OnWord>
    void each(std::string_view text, int flags, OnWord& onWord) const {
        methods_.xTokenize(tokenizer_, &onWord, flags, text.data(), static_cast<int>(text.size()),
                           [](void* context, int, const char* word, int size, int, int) {
                               auto& call = *static_cast<OnWord*>(context);
                               return call(std::string_view(word, static_cast<std::size_t>(size))) ? SQLITE_OK
                                                                                                    : SQLITE_DONE;
                           });
    }

private:
    fts5_tokenizer methods_{};
    Fts5Tokenizer* tokenizer_ = nullptr;
};

// Adds has_word_prefix(body, prefix) to a connection: 1 when a word of the stored record's full
// text begins with `prefix` (a folded word), the records a prefix search of the index finds.
int registerWordPrefix(sqlite3* handle);

// The full-text token carried by every record of a unit.
std::string unitToken(std::int64_t unitId);

// Keeps the values of a unit's indexed fields beside its records: numbers of double fields in
// field_numbers, texts of text fields in field_texts, each under the field's position in the index.
class FieldValueWriter {
public:
    // Reads the unit's indexed fields and prepares the statements; error text on a storage failure.
    static Expected<FieldValueWriter> open(Connection& c, std::int64_t unitId);
    FieldValueWriter(FieldValueWriter&&) = default;

    // The same for one indexed field only, the one that `slot` names in the value tables.
    static Expected<FieldValueWriter> openField(Connection& c, std::int64_t unitId, std::int64_t slot);

    // Takes the values of one record that its unit indexes; they are stored by flush(), or by add
    // once many are waiting.
    Status add(std::int64_t recordId, const ParsedRecord& record);
    // Stores the values waiting, in index order: sorted inserts touch each page of the index once.
    Status flush();

private:
    struct Field {
        std::string name;
        std::int64_t position;
        bool isDouble;
    };
    FieldValueWriter(std::int64_t unitId, std::vector<Field> fields, Statement number, Statement text)
        : unitId_(unitId), fields_(std::move(fields)), waiting_(fields_.size()), insertNumber_(std::move(number)),
          insertText_(std::move(text)) {}

    // Texts looked up by a view of the record's text, so that a value already waiting is not copied.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    using Ids = std::vector<std::int64_t>;
    // The records waiting for each value of one field.
    struct Waiting {
        std::unordered_map<double, Ids> numbers;
        std::unordered_map<std::string, Ids, TextHash, std::equal_to<>> texts;
    };
    template <class Values, class Insert>
    Status flushField(const Field& field, Values& values, Insert insert);
    Status insertRows(const Field& field, const SqlValue& value, Ids& ids);

    std::int64_t unitId_;
    std::vector<Field> fields_;   // in the order of their positions
    std::vector<Waiting> waiting_;  // one for each of fields_
    std::size_t waitingIds_ = 0;
    Statement insertNumber_, insertText_;
};

// Refills the field values of one unit from its stored records, after its indexed fields changed.
Status indexFieldValues(Connection& c, std::int64_t unitId);
// The same for every unit that has an index.
Status indexAllFieldValues(Connection& c);
// Refills the full text of every stored record (its table is empty).
Status reindexAllText(Connection& c);
// Refills the full text and the field values of every stored record (their tables are empty).
Status reindexAllRecords(Connection& c);
// Writes again, within the span a list keeps to, the lists of every value whose stored lists reach
// further (lists written before they were bounded in time).
Status boundAllValueLists(Connection& c);

// Stores records of one unit inside the caller's write transaction; one writer is one arrival.
class RecordWriter {
public:
    // Prepares the statements and draws a new arrival number; error text on a storage failure.
    static Expected<RecordWriter> open(Connection& c, std::int64_t unitId);
    RecordWriter(RecordWriter&&) = default;

    // Stores one record line as received; error text on a storage failure or a full millisecond.
    Status add(std::string_view body, const ParsedRecord& record);
    // The same for a body already made into what is stored by this writer's bodyCompressor().
    Status addPacked(StoredBody stored, const ParsedRecord& record);
    // A compressor to make bodies ready ahead of addPacked, on another thread; nullopt until the
    // unit has a dictionary. Its frames are for this writer alone (see BodyCompressor).
    std::optional<BodyCompressor> bodyCompressor() const { return bodies_.compressor(); }
    // Stores what is still waiting; call once after the last add().
    Status finish() {
        if (auto flushed = values_.flush(); !flushed) return flushed;
        return keys_.flush();
    }
    // Records stored by this writer.
    std::int64_t count() const { return count_; }

private:
    RecordWriter(std::int64_t unitId, std::int64_t arrival, std::int64_t largestKey, Statement insertRecord,
                 Statement insertText, Statement lastKey, FieldValueWriter values, UnitKeyWriter keys,
                 BodyPacker bodies)
        : unitId_(unitId), arrival_(arrival), largestKey_(largestKey), token_(unitToken(unitId)),
          insertRecord_(std::move(insertRecord)), insertText_(std::move(insertText)), lastKey_(std::move(lastKey)),
          values_(std::move(values)), keys_(std::move(keys)), bodies_(std::move(bodies)) {}
    Expected<std::int64_t> nextKey(std::int64_t timeMs);
    Status store(std::int64_t id, StoredBody stored, const ParsedRecord& record);

    std::int64_t unitId_;
    std::int64_t arrival_;
    // The largest key stored: a record newer than it needs no lookup, the common case of logs.
    std::int64_t largestKey_;
    std::string token_;
    Statement insertRecord_, insertText_, lastKey_;
    FieldValueWriter values_;
    UnitKeyWriter keys_;
    BodyPacker bodies_;
    std::int64_t count_ = 0;
};

// Produces the next line into its argument; false at the end of the input.
using LineSource = std::function<bool(std::string_view& line)>;

// Stores every record line of `next` in one unit (blank lines are skipped). Refused, with the line
// number, at the first line that is not a record; the caller's transaction then stores nothing.
Result<std::int64_t> storeRecordLines(Connection& c, std::int64_t unitId, const LineSource& next);

// How much one step of background work may do inside its transaction: up to `records` records,
// and no new batch of them once `deadline` has passed.
struct StepBudget {
    std::int64_t records = 0;
    std::chrono::steady_clock::time_point deadline;

    bool spent(std::int64_t handled) const {
        return handled >= records || std::chrono::steady_clock::now() >= deadline;
    }
};

// Where a step through a unit's records stopped.
struct RecordStep {
    std::int64_t handled = 0;  // records read in this step
    std::int64_t nextKey = 0;  // the records from this key on are still to do
    bool finished = false;     // no record is left from nextKey on
};

// Removes the records of a unit from key `fromKey` on, in key order, together with their
// full-text entries, as many as `budget` allows.
Expected<RecordStep> removeUnitRecords(Connection& c, std::int64_t unitId, std::int64_t fromKey,
                                       const StepBudget& budget);

// Stores the values of one indexed field (its number `slot`) of a unit's records from key
// `fromKey` on, for the records of arrivals up to `arrival` (later batches stored theirs as they
// came), as many as `budget` allows.
Expected<RecordStep> indexFieldValues(Connection& c, std::int64_t unitId, const IndexedField& field,
                                      std::int64_t arrival, std::int64_t fromKey, const StepBudget& budget);

// Removes up to `limit` rows of a unit's field values, of one field's number `slot` or, when it is
// nullopt, of every field; the rows removed (fewer than `limit`: none are left).
Expected<std::int64_t> removeFieldValues(Connection& c, std::int64_t unitId, std::optional<std::int64_t> slot,
                                         std::int64_t limit);

}  // namespace local
