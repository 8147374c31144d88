#include "local/storage/value_list_scan.h"

#include <limits>
#include <string>

namespace local {

namespace {

// The value of the lists being read, to tell when the next value begins.
class CurrentValue {
public:
    explicit CurrentValue(bool isDouble) : isDouble_(isDouble) {}

    // Whether `row` holds another value than the one before; it becomes the current one.
    bool changesTo(const Row& row) {
        const bool changed = !known_ || (isDouble_ ? row.real(0) != number_ : row.view(0) != text_);
        if (changed) {
            known_ = true;
            if (isDouble_) number_ = row.real(0);
            else text_ = row.view(0);
        }
        return changed;
    }
    // The value for a statement to start from, kept in `held`: SQLite reads a bound text where it
    // lies while the statement runs, and the current value changes as it does.
    SqlValue heldIn(std::string& held) const {
        if (isDouble_) return number_;
        held = text_;
        return std::string_view(held);
    }

private:
    bool isDouble_;
    bool known_ = false;
    double number_ = 0;
    std::string text_;
};

}  // namespace

ravix::Status scanValueLists(Connection& c, const ValueListStretch& stretch, const RowsWhile& onList,
                             std::size_t listsBeforeSeek) {
    // Reads on from a (value, first key) pair: after a seek, from the value it passed to.
    auto read = c.prepare(std::string("SELECT value, ids, first_id FROM ") +
                          (stretch.isDouble ? "field_numbers" : "field_texts") +
                          " WHERE unit_id = ?1 AND field = ?2 AND (value, first_id) >= (?3, ?4)"
                          " ORDER BY value, first_id");
    if (!read) return read.error();
    // Below every value: no stored number is smaller than minus infinity, no text than the empty one.
    const SqlValue lowest = stretch.isDouble ? SqlValue(-std::numeric_limits<double>::infinity())
                                             : SqlValue(std::string_view());
    std::vector<SqlValue> from = {stretch.unitId, stretch.slot, lowest, stretch.firstListKey};
    CurrentValue current(stretch.isDouble);
    std::string seekText;
    for (;;) {
        enum class Seek { None, IntoStretch, PastValue } seek = Seek::None;
        bool stopped = false;
        std::size_t outside = 0;  // lists of the current value read outside the stretch in a row
        auto ran = read->runWhile(from, [&](const Row& row) {
            if (current.changesTo(row)) outside = 0;
            const std::int64_t firstKey = row.integer(2);
            if (firstKey < stretch.firstListKey || firstKey > stretch.lastListKey) {
                if (++outside <= listsBeforeSeek) return true;
                seek = firstKey < stretch.firstListKey ? Seek::IntoStretch : Seek::PastValue;
                return false;
            }
            outside = 0;
            stopped = !onList(row);
            return !stopped;
        });
        if (!ran) return ran;
        if (stopped || seek == Seek::None) return {};
        // Either seek moves on from the last list read: to the value's first list of the stretch,
        // or past every list of the value (no list begins at the largest key).
        from[2] = current.heldIn(seekText);
        from[3] = seek == Seek::IntoStretch ? stretch.firstListKey : std::numeric_limits<std::int64_t>::max();
    }
}

}  // namespace local
