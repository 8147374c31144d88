#include "local/search/search_keys.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "local/storage/id_lists.h"
#include "local/storage/words.h"
#include "local/storage/unit_keys.h"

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

// Keeps the keys of `kept` that `other` holds too, in place: no third set is made.
void intersectInPlace(Keys& kept, const Keys& other) {
    // Against a far larger set a search per key beats a walk through all of it.
    const bool search = other.size() / 16 > kept.size();
    auto write = kept.begin();
    auto seek = other.begin();
    for (std::int64_t key : kept) {
        if (search) {
            seek = std::lower_bound(seek, other.end(), key);
        } else {
            while (seek != other.end() && *seek < key) ++seek;
        }
        if (seek == other.end()) break;
        if (*seek == key) *write++ = key;
    }
    kept.erase(write, kept.end());
}

// Adds the keys of `added` to `joined`, in place, merging from the back into room made once for
// both: a union holds the two sets and no third.
void uniteInPlace(Keys& joined, const Keys& added) {
    if (added.empty()) return;
    std::size_t mine = joined.size();
    std::size_t theirs = added.size();
    joined.reserve(mine + theirs);
    joined.resize(mine + theirs);
    std::size_t to = mine + theirs;
    while (theirs > 0) {
        const std::int64_t next = added[theirs - 1];
        if (mine > 0 && joined[mine - 1] >= next) {
            if (joined[mine - 1] == next) --theirs;
            joined[--to] = joined[--mine];
        } else {
            joined[--to] = next;
            --theirs;
        }
    }
    // Keys both held leave a gap at the front, which the rest closes.
    while (mine > 0) joined[--to] = joined[--mine];
    joined.erase(joined.begin(), joined.begin() + static_cast<std::ptrdiff_t>(to));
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
                 Interruption* interruption, std::size_t rareTermRecords)
    : c_(c), unitId_(unitId), token_(unitToken(unitId)), index_(index), range_(range), interruption_(interruption),
      rareTermRecords_(rareTermRecords) {}

Result<const Keys*> KeySets::all() {
    if (!all_) {
        auto keys = unitKeysIn(c_, unitId_, range_.first, range_.last);
        if (!keys) return storageFailure(keys.error());
        all_ = std::move(*keys);
    }
    return &*all_;
}

Result<Keys> KeySets::of(const QueryNode& node) {
    switch (node.kind) {
        case Kind::Term: return term(node);
        case Kind::Field: return field(node);
        case Kind::Not: return complement(node.children.front());
        case Kind::And:
        case Kind::Or: break;
    }
    auto joined = of(node.children.front());
    if (!joined) return joined;
    for (std::size_t at = 1; at < node.children.size(); ++at) {
        if (node.kind == Kind::And && joined->empty()) break;
        auto next = of(node.children[at]);
        if (!next) return next;
        if (node.kind == Kind::And) {
            intersectInPlace(*joined, *next);
        } else {
            uniteInPlace(*joined, *next);
        }
        if (auto going = checkIn(); !going) return std::move(going.error());
    }
    return joined;
}

ravix::Expected<void, Failure> KeySets::checkIn() const {
    if (const MemoryAccount* account = MemoryAccount::current()) {
        if (auto within = account->check(); !within) return within;
    }
    if (interruption_) return interruption_->check();
    return {};
}

Result<Keys> KeySets::complement(const QueryNode& child) {
    auto excluded = of(child);
    if (!excluded) return excluded;
    auto everything = all();
    if (!everything) return std::move(everything.error());
    Keys out;
    std::set_difference((*everything)->begin(), (*everything)->end(), excluded->begin(), excluded->end(),
                        std::back_inserter(out));
    return out;
}

// The records of a term. The full text walks the long list of the unit's token at many times the
// cost a key of the unit's own key lists takes: where the unit holds most records, the term's
// records of every unit are taken and those of the unit kept by those lists; elsewhere, and for a
// rare term, whose records the full text finds among the unit's by skipping, it leaves out the
// records of the other units as it goes. Where the unit holds every record, the term's records of
// every unit are its own.
Result<Keys> KeySets::term(const QueryNode& node) {
    if (!share_) {
        auto ran = c_.run("SELECT (SELECT record_count FROM units WHERE id = ?1), (SELECT sum(record_count) FROM units)",
                          {unitId_}, [&](const Row& row) {
                              const std::int64_t mine = row.integer(0);
                              const std::int64_t every = row.integer(1);
                              share_ = mine == every ? Share::Every : mine * 2 >= every ? Share::Most : Share::Few;
                          });
        if (!ran) return storageFailure(ran.error());
        if (!share_) share_ = Share::Few;
    }
    if (*share_ == Share::Few) return fullText(termExpression(token_, node));
    auto everywhere = fullText(termExpression("", node));
    if (!everywhere || *share_ == Share::Every) return everywhere;
    if (everywhere->size() <= rareTermRecords_ && !all_) return fullText(termExpression(token_, node));
    auto unitKeys = all();
    if (!unitKeys) return std::move(unitKeys.error());
    intersectInPlace(*everywhere, **unitKeys);
    return everywhere;
}

// The records the full text lists for an expression, in key order.
Result<Keys> KeySets::fullText(const std::string& expression) {
    KeyBlocks keys;
    auto ran = c_.run("SELECT rowid FROM record_text WHERE record_text MATCH ?1 AND rowid BETWEEN ?2 AND ?3",
                      {std::string_view(expression), range_.first, range_.last},
                      [&](const Row& row) { keys.push(row.integer(0)); });
    if (!ran) return storageFailure(ran.error());
    if (auto going = checkIn(); !going) return std::move(going.error());
    return keys.joined();
}

// A field's value lists are not whole while its values are written for the records stored before
// it was indexed: what reads them alone cannot answer for it yet.
Failure fieldStillFilling(const IndexedField& field) {
    return busy("IndexBuilding", "the values of the field \"" + field.fieldName +
                                     "\" are still being indexed; a summary can use it once that work is done"
                                     " (GET /v1/local/listWork)");
}

// The records whose indexed field holds a value the condition accepts, from the field's value lists.
Result<Keys> KeySets::field(const QueryNode& node) {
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
    KeyBlocks blocks;
    std::vector<std::int64_t> list;
    bool damaged = false;
    auto ran = c_.run(sql, values, [&](const Row& row) {
        if (damaged || !unpackIdsInto(row.view(0), list)) {
            damaged = true;
            return;
        }
        for (std::int64_t id : list) {
            if (id >= range_.first && id <= range_.last) blocks.push(id);
        }
    });
    if (!ran) return storageFailure(ran.error());
    if (damaged) return storageFailure("a list of record keys of the field " + node.text + " is damaged");
    Keys keys = blocks.joined();
    // Lists of one value rise one after another; several values interleave.
    if (!std::is_sorted(keys.begin(), keys.end())) std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

}  // namespace local
