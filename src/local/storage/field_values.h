#pragma once
// The values of a unit's indexed fields, kept beside its records in value lists: writing them as
// records arrive, refilling them after the index changes, bounding old lists at an upgrade, and
// removing them a step at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "local/records/record.h"
#include "local/storage/db.h"

namespace local {

// Keeps the values of a unit's indexed fields beside its records: numbers of double fields in
// field_numbers, texts of text fields in field_texts, each under the field's position in the index.
class FieldValueWriter {
public:
    // Reads the unit's indexed fields and prepares the statements; error text on a storage failure.
    static ravix::Expected<FieldValueWriter> open(Connection& c, std::int64_t unitId);
    FieldValueWriter(FieldValueWriter&&) = default;

    // The same for one indexed field only, the one that `slot` names in the value tables.
    static ravix::Expected<FieldValueWriter> openField(Connection& c, std::int64_t unitId, std::int64_t slot);

    // Takes the values of one record that its unit indexes; they are stored by flush(), or by add
    // once many are waiting.
    ravix::Status add(std::int64_t recordId, const ParsedRecord& record);
    // Stores the values waiting, in index order: sorted inserts touch each page of the index once.
    ravix::Status flush();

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
    ravix::Status flushField(const Field& field, Values& values, Insert insert);
    ravix::Status insertRows(const Field& field, const SqlValue& value, Ids& ids);

    std::int64_t unitId_;
    std::vector<Field> fields_;   // in the order of their positions
    std::vector<Waiting> waiting_;  // one for each of fields_
    std::size_t waitingIds_ = 0;
    Statement insertNumber_, insertText_;
};

// Refills the field values of one unit from its stored records, after its indexed fields changed.
ravix::Status indexFieldValues(Connection& c, std::int64_t unitId);
// The same for every unit that has an index.
ravix::Status indexAllFieldValues(Connection& c);
// Writes again, within the span a list keeps to, the lists of every value whose stored lists reach
// further (lists written before they were bounded in time).
ravix::Status boundAllValueLists(Connection& c);

// Removes up to `limit` rows of a unit's field values, of one field's number `slot` or, when it is
// nullopt, of every field; the rows removed (fewer than `limit`: none are left).
ravix::Expected<std::int64_t> removeFieldValues(Connection& c, std::int64_t unitId, std::optional<std::int64_t> slot,
                                         std::int64_t limit);

}  // namespace local
