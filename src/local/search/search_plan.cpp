#include "local/search/search_plan.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "local/records/record.h"
#include "local/storage/id_lists.h"
#include "local/storage/words.h"

namespace local {

namespace {

using Kind = QueryNode::Kind;

// Up to this many candidates are read by key; more are found sooner by reading the time range.
constexpr std::int64_t fewRecordsLimit = 5000;
// Records a filtered scan reads in time order, for each record the page asks for, before the
// page's rest is taken from the keys the indexes list: a page of a match that one record in twenty
// meets fills within them, and a rarer match's keys cost less than the records it would take to
// meet them.
constexpr std::int64_t keyScanWindow = 20;
// The keys are read a step at a time, the first over the window's span of keys.
constexpr std::int64_t keyStepWindows = 1;

bool onlyTerms(const QueryNode& node) {
    if (node.kind == Kind::Field) return false;
    return std::all_of(node.children.begin(), node.children.end(), onlyTerms);
}

// A full-text phrase limited to the words column: "..." with inner quotes doubled.
std::string phrase(std::string_view words, bool prefix) {
    std::string out = "text : \"";
    for (char c : words) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out += "\"";
    if (prefix) out += " *";
    return out;
}

std::string phrase(const QueryNode& term) { return phrase(term.text, term.prefix); }

// "$."a"."b"": a dotted field name reads nested members.
std::string jsonPath(std::string_view field) {
    std::string path = "$";
    std::size_t start = 0;
    for (;;) {
        auto dot = field.find('.', start);
        path += ".\"" + std::string(field.substr(start, dot - start)) + "\"";
        if (dot == std::string_view::npos) return path;
        start = dot + 1;
    }
}

// " <operator> ?": the SQL of a field condition's comparison with its bound value.
std::string comparedWithValue(Comparison comparison) {
    std::string sql = " ";
    return sql.append(ruleOf(comparison).sqlOperator).append(" ?");
}

// The comparisons a text field takes, as a message lists them: "':'".
std::string textComparisons() {
    std::string listed;
    for (const auto& rule : comparisonRules()) {
        if (rule.comparesTexts) listed += (listed.empty() ? "" : " or ") + quotedComparison(rule.comparison);
    }
    return listed;
}

Failure queryRefusal(std::string code, const QueryNode& node, std::string message) {
    return invalid(std::move(code), "query position " + std::to_string(node.position) + ": " + message,
                   Json{{"position", node.position}});
}

class Compiler {
public:
    Compiler(const UnitIndex* index, std::int64_t unitId, const QueryFacts& facts)
        : index_(index), unitId_(unitId), unitMatch_(unitMatch(unitId)), facts_(facts) {}

    Result<CompiledQuery> compile(const QueryNode* root) {
        if (!root) return std::move(out_);
        if (auto checked = check(*root); !checked) return std::move(checked.error());
        // Conjuncts made of words only go to the full-text index, which then drives the search in
        // time order; the others become a filter on the records it finds.
        std::vector<const QueryNode*> conjuncts;
        if (root->kind == Kind::And) {
            for (const auto& child : root->children) conjuncts.push_back(&child);
        } else {
            conjuncts.push_back(root);
        }
        std::vector<std::string> filters;
        std::vector<std::string> narrowing;
        std::optional<std::size_t> probed;
        for (const auto* conjunct : conjuncts) {
            if (onlyTerms(*conjunct)) {
                if (!probed && conjunct->kind == Kind::Term && conjunct->prefix) {
                    if (auto word = facts_.soleWord(conjunct->text)) {
                        probed = narrowing.size();
                        out_.probePrefix = std::move(*word);
                    }
                }
                narrowing.push_back(match(*conjunct));
                continue;
            }
            filters.push_back(filter(*conjunct));
            if (auto words = wordsOfEquality(*conjunct)) narrowing.push_back(std::move(*words));
        }
        for (const auto& part : filters) out_.filter += (out_.filter.empty() ? "" : " AND ") + part;
        if (!narrowing.empty()) out_.match = matchOf(narrowing, std::nullopt);
        if (probed) out_.probeMatch = matchOf(narrowing, probed);
        if (out_.match.empty()) {
            if (auto few = candidates(*root)) {
                out_.candidates = std::move(few->sql);
                out_.candidateValues = std::move(few->values);
            } else if (readsFromIndexes(*root)) {
                out_.keyQuery = std::make_shared<const QueryNode>(*root);
                out_.keyIndex = std::make_shared<const UnitIndex>(*index_);
                out_.scanWindow = keyScanWindow;
                out_.keyStepWindows = keyStepWindows;
            }
        }
        return std::move(out_);
    }

private:
    // Whether the indexes list the records of every condition of a subtree: its terms in the full
    // text, its fields in the value lists (the record's time is kept in neither, and a field whose
    // values are still being written for older records has partial lists).
    bool readsFromIndexes(const QueryNode& node) const {
        if (node.kind == Kind::Field && node.text == timeMember) return false;
        if (node.kind == Kind::Field) {
            const IndexedField* field = indexed(node.text);
            if (!field || field->filling) return false;
        }
        return std::all_of(node.children.begin(), node.children.end(),
                           [&](const QueryNode& child) { return readsFromIndexes(child); });
    }

    // The unit's token AND each part but the one at `skipped`.
    std::string matchOf(const std::vector<std::string>& parts, std::optional<std::size_t> skipped) const {
        std::string out = unitMatch_;
        for (std::size_t at = 0; at < parts.size(); ++at) {
            if (at != skipped) out += " AND " + parts[at];
        }
        return out;
    }

    const IndexedField* indexed(std::string_view name) const {
        if (!index_) return nullptr;
        auto it = std::find_if(index_->fields.begin(), index_->fields.end(),
                               [&](const IndexedField& field) { return field.fieldName == name; });
        return it == index_->fields.end() ? nullptr : &*it;
    }

    std::string indexedNames() const {
        std::string names;
        if (index_) {
            for (const auto& field : index_->fields) names += (names.empty() ? "" : ", ") + field.fieldName;
        }
        return names.empty() ? "none" : names;
    }

    // Refuses what the unit's index cannot answer.
    ravix::Expected<void, Failure> check(const QueryNode& node) const {
        for (const auto& child : node.children) {
            if (auto checked = check(child); !checked) return checked.error();
        }
        if (node.kind == Kind::Term) {
            if (!index_ || !index_->fullText) {
                return queryRefusal("FullTextIndexOff", node,
                                    "\"" + node.text + "\" is a full-text term, and the full-text index of this log "
                                    "unit is off; turn it on or search indexed fields (field:value)");
            }
            if (!facts_.holdsWords(node.text)) {
                return queryRefusal("TermWithoutWords", node,
                                    "\"" + node.text + "\" holds no letter or digit, and full text keeps only words "
                                    "of letters and digits; to find symbols, compare an indexed text field "
                                    "(field:\"" + node.text + "\")");
            }
        }
        if (node.kind != Kind::Field) return {};
        const IndexedField* field = indexed(node.text);
        if (!field) {
            auto refusal = queryRefusal("FieldNotIndexed", node,
                                        "the field \"" + node.text + "\" has no index in this log unit (indexed: " +
                                            indexedNames() + ")");
            refusal.details["field"] = node.text;
            return refusal;
        }
        bool isDouble = field->dataType == "double";
        const ComparisonRule& rule = ruleOf(node.comparison);
        // The parser lets only numbers follow a comparison that takes one; the others take any text.
        if (isDouble && !rule.takesNumber && (node.prefix || !queryNumber(node.value))) {
            return queryRefusal("QueryTypeMismatch", node,
                                node.text + " is a double field: \"" + node.value + (node.prefix ? "*" : "") +
                                    "\" is not a number");
        }
        if (!isDouble && !rule.comparesTexts) {
            return queryRefusal("QueryTypeMismatch", node,
                                node.text + " is a text field: only " + textComparisons() + " compares it");
        }
        return {};
    }

    // Every value of a record is in its full text, so a field equal to a value holds the value's words:
    // the full-text index finds the candidates, the filter then checks the field exactly. Nothing
    // narrows a comparison, a value without words, or the record's time (kept out of the words).
    std::optional<std::string> wordsOfEquality(const QueryNode& node) const {
        if (node.kind != Kind::Field || node.comparison != Comparison::Equal || node.text == timeMember) {
            return std::nullopt;
        }
        if (indexed(node.text)->dataType == "double") return phrase(canonicalNumber(*queryNumber(node.value)), false);
        // A prefix of a common word costs more in full text than the records it finds.
        if (node.prefix || !facts_.holdsWords(node.value)) return std::nullopt;
        return phrase(node.value, false);
    }

    // "(a AND b)" or "(a OR b)" from the children of an And or Or node: the full-text expressions and
    // SQL spell both alike.
    template <class Each>
    static std::string grouped(const QueryNode& node, Each each) {
        std::string joined;
        for (const auto& child : node.children) {
            if (!joined.empty()) joined += node.kind == Kind::And ? " AND " : " OR ";
            joined += each(child);
        }
        return "(" + joined + ")";
    }

    // The full-text expression of a subtree made of terms only.
    std::string match(const QueryNode& node) const {
        switch (node.kind) {
            case Kind::Term: return phrase(node);
            case Kind::Not: return "(" + unitMatch_ + " NOT " + match(node.children.front()) + ")";
            default: break;
        }
        return grouped(node, [&](const QueryNode& child) { return match(child); });
    }

    // The SQL condition of a subtree; every piece yields 0 or 1, never NULL, so NOT stays exact.
    std::string filter(const QueryNode& node) {
        switch (node.kind) {
            case Kind::Term: {
                // A rare term's records are gathered once; a common one is looked up record by record.
                auto few = lookup(node);
                if (facts_.fewRecords(few->sql, few->values)) {
                    out_.filterValues.insert(out_.filterValues.end(), few->values.begin(), few->values.end());
                    return "r.id IN (" + few->sql + ")";
                }
                out_.filterValues.emplace_back(phrase(node));
                return "EXISTS (SELECT 1 FROM record_text WHERE record_text MATCH ? AND rowid = r.id)";
            }
            case Kind::Field: return fieldFilter(node);
            case Kind::Not: return "(NOT " + filter(node.children.front()) + ")";
            default: break;
        }
        return grouped(node, [&](const QueryNode& child) { return filter(child); });
    }

    std::string fieldFilter(const QueryNode& node) {
        std::string path = jsonPath(node.text);
        if (indexed(node.text)->dataType == "double") {
            // A double field matches JSON numbers only: a text never equals or exceeds a number.
            out_.filterValues.emplace_back(path);
            out_.filterValues.emplace_back(path);
            out_.filterValues.emplace_back(*queryNumber(node.value));
            return "ifnull(json_type(record_body(r.body), ?) IN ('integer', 'real')"
                   " AND json_extract(record_body(r.body), ?)" + comparedWithValue(node.comparison) + ", 0)";
        }
        // A text field matches JSON texts only, as a double field matches numbers only.
        out_.filterValues.emplace_back(path);
        out_.filterValues.emplace_back(path);
        out_.filterValues.emplace_back(node.value);
        if (node.prefix) {
            return "ifnull(json_type(record_body(r.body), ?) = 'text'"
                   " AND instr(json_extract(record_body(r.body), ?), ?) = 1, 0)";
        }
        return "ifnull(json_type(record_body(r.body), ?) = 'text' AND json_extract(record_body(r.body), ?)" +
               comparedWithValue(node.comparison) + ", 0)";
    }

    // The ids of the records that may match a subtree, when an index yields them and they are few:
    // a term from the full text, a field condition from the field values, an AND from a child, an
    // OR from all its children together.
    struct Candidates {
        std::string sql;
        std::vector<QueryValue> values;
    };
    std::optional<Candidates> candidates(const QueryNode& node) const {
        if (node.kind == Kind::And) {
            for (const auto& child : node.children) {
                if (auto found = candidates(child)) return found;
            }
            return std::nullopt;
        }
        if (node.kind == Kind::Or) {
            Candidates all;
            for (const auto& child : node.children) {
                auto found = candidates(child);
                if (!found) return std::nullopt;
                all.sql += (all.sql.empty() ? "" : " UNION ") + found->sql;
                all.values.insert(all.values.end(), found->values.begin(), found->values.end());
            }
            return all;
        }
        auto leaf = lookup(node);
        if (!leaf || !facts_.fewRecords(leaf->sql, leaf->values)) return std::nullopt;
        return leaf;
    }

    // The index lookup of a term or a field condition.
    std::optional<Candidates> lookup(const QueryNode& node) const {
        if (node.kind == Kind::Term) {
            // Without the unit's token: joining the long list of every record of the unit would cost
            // more than the records of other units, which the search leaves out by their unit anyway.
            return Candidates{"SELECT rowid AS id FROM record_text WHERE record_text MATCH ? AND rowid BETWEEN ? AND ?",
                              {phrase(node), facts_.range.first, facts_.range.last}};
        }
        if (node.kind != Kind::Field) return std::nullopt;
        const IndexedField* field = indexed(node.text);
        // A field whose values are still being written for older records has partial lists: the
        // records themselves answer for it meanwhile (the filter checks every field exactly).
        if (field->filling) return std::nullopt;
        const std::int64_t position = field->slot;
        if (field->dataType == "double") {
            return Candidates{"SELECT l.id AS id FROM field_numbers f, record_ids(f.ids) l"
                              " WHERE f.unit_id = ? AND f.field = ? AND f.first_id BETWEEN ? AND ?"
                              " AND l.id BETWEEN ? AND ? AND f.value" + comparedWithValue(node.comparison),
                              {unitId_, position, firstListKeyFor(facts_.range.first), facts_.range.last,
                               facts_.range.first, facts_.range.last, *queryNumber(node.value)}};
        }
        Candidates texts{"SELECT l.id AS id FROM field_texts f, record_ids(f.ids) l"
                         " WHERE f.unit_id = ? AND f.field = ? AND f.first_id BETWEEN ? AND ? AND l.id BETWEEN ? AND ?",
                         {unitId_, position, firstListKeyFor(facts_.range.first), facts_.range.last,
                          facts_.range.first, facts_.range.last}};
        if (!node.prefix) {
            texts.sql += " AND f.value" + comparedWithValue(node.comparison);
            texts.values.emplace_back(node.value);
        } else if (!node.value.empty()) {
            // Texts that begin with the prefix sort from it up to the next text of its length.
            texts.sql += " AND f.value >= ?";
            texts.values.emplace_back(node.value);
            std::string next = node.value;
            while (!next.empty() && static_cast<unsigned char>(next.back()) == 0xff) next.pop_back();
            if (!next.empty()) {
                next.back() = static_cast<char>(static_cast<unsigned char>(next.back()) + 1);
                texts.sql += " AND f.value < ?";
                texts.values.emplace_back(next);
            }
        }
        return texts;
    }

    const UnitIndex* index_;
    std::int64_t unitId_;
    std::string unitMatch_;  // the full-text query of every record of the unit
    const QueryFacts& facts_;
    CompiledQuery out_;
};

}  // namespace

SqlValue sqlValueOf(const QueryValue& value) {
    return std::visit([](const auto& v) { return SqlValue(v); }, value);
}

KeyRange keyRangeOf(std::int64_t startSeconds, std::int64_t endSeconds) {
    const std::int64_t startMs = startSeconds * 1000;
    const std::int64_t endMs = endSeconds * 1000;
    if (startMs >= recordTimeLimitMs || endMs <= startMs) return KeyRange{};
    std::int64_t last = endMs >= recordTimeLimitMs ? std::numeric_limits<std::int64_t>::max() : firstKeyOf(endMs) - 1;
    return KeyRange{firstKeyOf(startMs), last};
}

QueryFacts factsOf(Connection& c, KeyRange range) {
    // One tokenizer for the whole plan.
    auto words = std::make_shared<const Words>(c.handle());
    return QueryFacts{
        range,
        [words](std::string_view text) { return words->anyIn(text); },
        [&c](const std::string& sql, const std::vector<QueryValue>& values) {
            std::vector<SqlValue> sqlValues;
            for (const auto& value : values) sqlValues.push_back(sqlValueOf(value));
            // A failed count reads as many: the search then reads the time range, which is always right.
            std::int64_t count = fewRecordsLimit;
            std::ignore = c.run("SELECT count(*) FROM (" + sql + " LIMIT " + std::to_string(fewRecordsLimit) + ")",
                                sqlValues, [&](const Row& row) { count = row.integer(0); });
            return count < fewRecordsLimit;
        },
        [words](std::string_view text) { return words->solePrefix(text); }};
}

Result<CompiledQuery> compileQuery(const QueryNode* query, const UnitIndex* index, std::int64_t unitId,
                                   const QueryFacts& facts) {
    return Compiler(index, unitId, facts).compile(query);
}

}  // namespace local
