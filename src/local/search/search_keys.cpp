#include "local/search/search_keys.h"

#include <algorithm>
#include <cstdlib>

#include "local/storage/id_lists.h"
#include "local/storage/words.h"

namespace local {

namespace {

using Kind = QueryNode::Kind;

// A full-text expression of the records holding a term's words (a phrase, or words that begin so),
// of the unit that `token` names when there is one. Quotes inside are doubled, as the full text
// reads them.
std::string termExpression(const std::string& token, const QueryNode& term) {
    std::string out = token.empty() ? "text : \"" : "unit : \"" + token + "\" AND text : \"";
    for (char ch : term.text) {
        out.push_back(ch);
        if (ch == '"') out.push_back('"');
    }
    out.push_back('"');
    if (term.prefix) out += " *";
    return out;
}

// " <operator> ?5": the SQL of a field condition's comparison with the value bound to ?5.
std::string comparedWithValue(Comparison comparison) {
    std::string sql = " ";
    return sql.append(ruleOf(comparison).sqlOperator).append(" ?5");
}

// The smallest text greater than every text that begins with `prefix`; nullopt when none is.
std::optional<std::string> pastPrefix(std::string prefix) {
    while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xff) prefix.pop_back();
    if (prefix.empty()) return std::nullopt;
    prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
    return prefix;
}

}  // namespace

std::string keyArray(const Keys& keys, std::size_t from, std::size_t count, bool backwards) {
    std::string out(1, '[');
    for (std::size_t at = from; at < keys.size() && at - from < count; ++at) {
        if (out.size() > 1) out.push_back(',');
        out += std::to_string(backwards ? keys[keys.size() - 1 - at] : keys[at]);
    }
    out.push_back(']');
    return out;
}

KeySets::KeySets(Connection& c, std::int64_t unitId, const UnitIndex* index, KeyRange range,
                 Interruption* interruption, MemoryAccount& memory)
    : c_(c), unitId_(unitId), token_(unitToken(unitId)), index_(index), range_(range), interruption_(interruption),
      memory_(memory) {}

Result<const KeyUniverse*> KeySets::all() {
    if (!all_) {
        auto keys = KeyUniverse::read(c_, unitId_, range_, memory_, interruption_);
        if (!keys) return std::move(keys.error());
        all_ = std::move(*keys);
    }
    return &*all_;
}

Result<KeyBits> KeySets::emptySet() {
    auto universe = all();
    if (!universe) return std::move(universe.error());
    return KeyBits::make((*universe)->size(), memory_);
}

Result<KeyBits> KeySets::of(const QueryNode& node) {
    switch (node.kind) {
        case Kind::Term: return term(node);
        case Kind::Field: return field(node);
        case Kind::Not: {
            auto excluded = of(node.children.front());
            if (excluded) excluded->complement();
            return excluded;
        }
        case Kind::And:
        case Kind::Or: break;
    }
    return joined(node);
}

// An AND or an OR, one child's set at a time: at most two sets are held at once however many
// children it has.
Result<KeyBits> KeySets::joined(const QueryNode& node) {
    auto joined = of(node.children.front());
    if (!joined) return joined;
    for (std::size_t at = 1; at < node.children.size(); ++at) {
        if (node.kind == Kind::And && joined->none()) break;
        auto next = of(node.children[at]);
        if (!next) return next;
        if (node.kind == Kind::And) joined->intersect(*next);
        else joined->unite(*next);
    }
    return joined;
}

ravix::Expected<void, Failure> KeySets::checkIn() const {
    if (interruption_) return interruption_->check();
    return {};
}

// The records of a term. The full text walks the long list of the unit's token at many times the
// cost a key of the unit's own key lists takes: where the unit holds most records, the term's
// records of every unit are taken and those of the unit kept by its keys; elsewhere the full text
// leaves out the records of the other units as it goes.
Result<KeyBits> KeySets::term(const QueryNode& node) {
    if (!holdsMostRecords_) {
        std::optional<bool> most;
        auto ran = c_.run("SELECT (SELECT record_count FROM units WHERE id = ?1) * 2 >="
                          " (SELECT sum(record_count) FROM units)",
                          {unitId_}, [&](const Row& row) { most = row.integer(0) != 0; });
        if (!ran) return storageFailure(ran.error());
        holdsMostRecords_ = most.value_or(false);
    }
    return fullText(termExpression(*holdsMostRecords_ ? "" : token_, node));
}

// The unit's records the full text lists for an expression.
Result<KeyBits> KeySets::fullText(const std::string& expression) {
    auto bits = emptySet();
    if (!bits) return bits;
    const KeyUniverse& universe = **all();
    KeyUniverse::Hint hint;
    auto ran = c_.run("SELECT rowid FROM record_text WHERE record_text MATCH ?1 AND rowid BETWEEN ?2 AND ?3",
                      {std::string_view(expression), range_.first, range_.last}, [&](const Row& row) {
                          if (auto rank = universe.rankOf(row.integer(0), hint)) bits->set(*rank);
                      });
    if (!ran) return storageFailure(ran.error());
    return bits;
}

// A field's value lists are not whole while its values are written for the records stored before
// it was indexed: what reads them alone cannot answer for it yet.
Failure fieldStillFilling(const IndexedField& field) {
    return busy("IndexBuilding", "the values of the field \"" + field.fieldName +
                                     "\" are still being indexed; a summary can use it once that work is done"
                                     " (GET /v1/local/listWork)");
}

// The records whose indexed field holds a value the condition accepts, from the field's value lists.
Result<KeyBits> KeySets::field(const QueryNode& node) {
    auto at = std::find_if(index_->fields.begin(), index_->fields.end(),
                           [&](const IndexedField& f) { return f.fieldName == node.text; });
    if (at->filling) return fieldStillFilling(*at);
    const std::int64_t position = at->slot;
    std::string sql;
    // Only the lists that begin within a list's span before the range, or in it, hold its keys.
    std::vector<SqlValue> values = {unitId_, position, firstListKeyFor(range_.first), range_.last};
    std::optional<std::string> past;
    if (at->dataType == "double") {
        sql = "SELECT ids FROM field_numbers WHERE unit_id = ?1 AND field = ?2 AND first_id BETWEEN ?3 AND ?4"
              " AND value" + comparedWithValue(node.comparison);
        values.emplace_back(std::strtod(node.value.c_str(), nullptr));
    } else {
        sql = "SELECT ids FROM field_texts WHERE unit_id = ?1 AND field = ?2 AND first_id BETWEEN ?3 AND ?4";
        if (!node.prefix) {
            sql += " AND value" + comparedWithValue(node.comparison);
            values.emplace_back(std::string_view(node.value));
        } else if (!node.value.empty()) {
            sql += " AND value >= ?5";
            values.emplace_back(std::string_view(node.value));
            if ((past = pastPrefix(node.value))) {
                sql += " AND value < ?6";
                values.emplace_back(std::string_view(*past));
            }
        }
    }
    auto bits = emptySet();
    if (!bits) return bits;
    const KeyUniverse& universe = **all();
    KeyUniverse::Hint hint;
    Keys list;
    bool damaged = false;
    auto ran = c_.run(sql, values, [&](const Row& row) {
        if (damaged || !unpackIdsInto(row.view(0), list)) {
            damaged = true;
            return;
        }
        for (std::int64_t id : list) {
            if (id < range_.first || id > range_.last) continue;
            if (auto rank = universe.rankOf(id, hint)) bits->set(*rank);
        }
    });
    if (!ran) return storageFailure(ran.error());
    if (damaged) return storageFailure("a list of record keys of the field " + node.text + " is damaged");
    return bits;
}

}  // namespace local
