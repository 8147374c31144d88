#include "local/search/search.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "local/search/search_keys.h"
#include "local/storage/id_lists.h"
#include "local/storage/record_store.h"
#include "local/storage/lookups.h"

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
    return " " + std::string(ruleOf(comparison).sqlOperator) + " ?";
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
        : index_(index), unitId_(unitId), unitToken_(unitToken(unitId)), facts_(facts) {}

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
        std::string out = "unit : \"" + unitToken_ + "\"";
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
    Expected<void, Failure> check(const QueryNode& node) const {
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
            case Kind::Not: return "(unit : \"" + unitToken_ + "\" NOT " + match(node.children.front()) + ")";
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
    std::string unitToken_;
    const QueryFacts& facts_;
    CompiledQuery out_;
};

SqlValue bound(const std::variant<std::string, double, std::int64_t>& value) {
    return std::visit([](const auto& v) { return SqlValue(v); }, value);
}

}  // namespace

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
            for (const auto& value : values) sqlValues.push_back(bound(value));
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

namespace {

// The SQL of one page and its values: "?" of the filter come after the numbered ones.
struct PageSql {
    std::string sql;
    std::vector<SqlValue> values;
};

// The values every page binds first: ?1 the page's size and one more, then the match (when there
// is one), the key range, the unit and the snapshot.
std::vector<SqlValue> pageValues(const PageScan& scan, const std::string* match) {
    std::vector<SqlValue> values = {scan.limit + 1};
    if (match) values.push_back(std::string_view(*match));
    for (SqlValue value : {SqlValue(scan.range.first), SqlValue(scan.range.last), SqlValue(scan.unitId),
                           SqlValue(scan.snapshot)}) {
        values.push_back(value);
    }
    return values;
}

// Adds the filter and the order of the page's records.
void finishPage(PageSql& page, const CompiledQuery& query, const PageScan& scan, const char* key) {
    if (!query.filter.empty()) page.sql += " AND " + query.filter;
    for (const auto& value : query.filterValues) page.values.push_back(bound(value));
    page.sql += " ORDER BY ";
    page.sql += key;
    if (scan.reverse) page.sql += " DESC";
    page.sql += " LIMIT ?1";
}

// Reads the records of `keys` (in the page's order) that are in the unit, pinned and meet the
// filter, until the page is whole; true when more records follow. The keys go in batches, each
// one statement, so that what the filter gathers once (the keys of a rare term) is gathered once
// a batch; a batch twice the one before when the filter turned too many away.
Expected<bool> readByKeys(Connection& c, const CompiledQuery& query, const PageScan& scan, const Keys& keys,
                          std::int64_t limit, const std::function<void(std::int64_t, std::string_view)>& onRecord) {
    std::string sql = "SELECT r.id, record_body(r.body) FROM json_each(?1) k CROSS JOIN records r ON r.id = k.value"
                      " WHERE r.unit_id = ?2 AND r.arrival <= ?3";
    if (!query.filter.empty()) sql += " AND " + query.filter;
    sql += " ORDER BY k.key";
    auto read = c.prepare(sql);
    if (!read) return read.error();
    std::string batch;
    std::vector<SqlValue> values = {std::string_view(), scan.unitId, scan.snapshot};
    for (const auto& value : query.filterValues) values.push_back(bound(value));
    std::int64_t seen = 0;
    std::size_t size = static_cast<std::size_t>(std::max<std::int64_t>(limit + 1, 16));
    for (std::size_t done = 0; done < keys.size() && seen <= limit; size *= 2) {
        batch = keyArray(keys, done, size, scan.reverse);
        done = std::min(keys.size(), done + size);
        values[0] = std::string_view(batch);
        auto ran = read->run(values, [&](const Row& row) {
            if (++seen <= limit) onRecord(row.integer(0), row.view(1));
        });
        if (!ran) return ran.error();
    }
    return seen > limit;
}

// Few candidates: their keys in the page's range, sorted, then the records read by key until the
// page is whole, instead of the whole time range.
Expected<bool> candidatePage(Connection& c, const CompiledQuery& query, const PageScan& scan,
                             const std::function<void(std::int64_t, std::string_view)>& onRecord) {
    // Its "?" come after the numbered ones in the text, so they get their numbers here: ?3 on.
    std::string numbered;
    int next = 3;
    for (char ch : query.candidates) {
        numbered += ch;
        if (ch == '?') numbered += std::to_string(next++);
    }
    std::vector<SqlValue> values = {scan.range.first, scan.range.last};
    for (const auto& value : query.candidateValues) values.push_back(bound(value));
    Keys keys;
    auto ran = c.run("SELECT DISTINCT id FROM (" + numbered + ") WHERE id BETWEEN ?1 AND ?2 ORDER BY id", values,
                     [&](const Row& row) { keys.push_back(row.integer(0)); });
    if (!ran) return ran.error();
    return readByKeys(c, query, scan, keys, scan.limit, onRecord);
}

// With `wordPrefix`, only records with a word that begins with it.
PageSql matchPage(const CompiledQuery& query, const PageScan& scan, const std::string& match,
                  const std::string* wordPrefix = nullptr) {
    // The full-text index hands out record keys in order, so the first page costs what it returns.
    // Without words to look for, the unit's own token lists its records: records keep no other
    // index by unit.
    PageSql page{"SELECT r.id, record_body(r.body) FROM record_text JOIN records r ON r.id = record_text.rowid"
                 " WHERE record_text MATCH ?2 AND record_text.rowid BETWEEN ?3 AND ?4 AND r.unit_id = ?5"
                 " AND r.arrival <= ?6",
                 pageValues(scan, &match)};
    if (wordPrefix) {
        page.sql += " AND has_word_prefix(record_body(r.body), ?7)";
        page.values.push_back(std::string_view(*wordPrefix));
    }
    finishPage(page, query, scan, "record_text.rowid");
    return page;
}

// Records read, at most, while a page is sought without the prefix term: a page of a common prefix
// fills long before, and a rare one costs little more than the index's own answer.
constexpr std::int64_t probedRecordsLimit = 1000;

// The key of the last record a probe reads: the `reach`-th that `match` lists in the range, in
// the page's order; nullopt when the range holds fewer.
Expected<std::optional<std::int64_t>> probeBoundary(Connection& c, const std::string& match, const PageScan& scan,
                                                    std::int64_t reach) {
    std::string sql = "SELECT rowid FROM record_text WHERE record_text MATCH ?1 AND rowid BETWEEN ?2 AND ?3"
                      " ORDER BY rowid";
    if (scan.reverse) sql += " DESC";
    sql += " LIMIT 1 OFFSET ?4";
    std::optional<std::int64_t> boundary;
    auto ran = c.run(sql, {std::string_view(match), scan.range.first, scan.range.last, reach - 1},
                     [&](const Row& row) { boundary = row.integer(0); });
    if (!ran) return ran.error();
    return boundary;
}

// A record of a page read ahead, kept until the page is known to be whole.
struct HeldRecord {
    std::int64_t key;
    std::string body;
};

// The page sought among the first records of the probe's match: nullopt when they did not make
// it whole, and the index must answer; otherwise whether more records follow.
Expected<std::optional<bool>> probePage(Connection& c, const CompiledQuery& query, const PageScan& scan,
                                        const std::function<void(std::int64_t, std::string_view)>& onRecord) {
    // A page as long as the probe's reach is rarely made whole by it: the index answers at once.
    if (scan.limit >= probedRecordsLimit) return std::optional<bool>();
    auto boundary = probeBoundary(c, query.probeMatch, scan, probedRecordsLimit);
    if (!boundary) return boundary.error();
    PageScan probe = scan;
    if (*boundary) (scan.reverse ? probe.range.first : probe.range.last) = **boundary;
    std::vector<HeldRecord> held;
    auto page = matchPage(query, probe, query.probeMatch, &query.probePrefix);
    auto ran = c.run(page.sql, page.values, [&](const Row& row) { held.push_back({row.integer(0), row.text(1)}); });
    if (!ran) return ran.error();
    // A page is whole with one record past it: every record before its last was read. Without a
    // boundary, the probe read every record of the range, so a short page is whole as well.
    const bool more = static_cast<std::int64_t>(held.size()) > scan.limit;
    if (!more && *boundary) return std::optional<bool>();
    for (std::size_t at = 0; at < held.size() && static_cast<std::int64_t>(at) < scan.limit; ++at) {
        onRecord(held[at].key, held[at].body);
    }
    return std::optional<bool>(more);
}

// Calls onRecord for each record `page` reads, up to `limit`; how many it read.
Expected<std::int64_t> readPage(Connection& c, const PageSql& page, std::int64_t limit,
                                const std::function<void(std::int64_t, std::string_view)>& onRecord) {
    std::int64_t seen = 0;
    auto ran = c.run(page.sql, page.values, [&](const Row& row) {
        if (++seen <= limit) onRecord(row.integer(0), row.view(1));
    });
    if (!ran) return ran.error();
    return seen;
}

// A filtered page read in time order through a window of the range's first records; when those
// do not fill it, the rest of the range's matches come from the keys the indexes list for them.
Expected<bool> windowThenKeys(Connection& c, const CompiledQuery& query, const PageScan& scan,
                              const std::function<void(std::int64_t, std::string_view)>& onRecord) {
    PageScan rest = scan;
    std::int64_t found = 0;
    if (query.scanWindow > 0) {
        const std::string every = "unit : \"" + unitToken(scan.unitId) + "\"";
        auto boundary = probeBoundary(c, every, scan, query.scanWindow * scan.limit);
        if (!boundary) return boundary.error();
        PageScan window = scan;
        if (*boundary) (scan.reverse ? window.range.first : window.range.last) = **boundary;
        auto seen = readPage(c, matchPage(query, window, every), scan.limit, onRecord);
        if (!seen) return seen.error();
        // Without a boundary the window held the whole range.
        if (*seen > scan.limit || !*boundary) return *seen > scan.limit;
        found = *seen;
        if (scan.reverse) {
            rest.range.last = **boundary - 1;
        } else {
            rest.range.first = **boundary + 1;
        }
        if (rest.range.empty()) return false;
    }
    KeySets sets(c, scan.unitId, query.keyIndex.get(), rest.range, nullptr);
    auto keys = sets.of(*query.keyQuery);
    if (!keys) return keys.error().message;
    return readByKeys(c, query, rest, *keys, scan.limit - found, onRecord);
}

}  // namespace

Expected<bool> scanPage(Connection& c, const CompiledQuery& query, const PageScan& scan,
                        const std::function<void(std::int64_t key, std::string_view body)>& onRecord) {
    if (scan.range.empty() || scan.limit <= 0) return false;
    if (query.candidates.empty() && !query.probePrefix.empty()) {
        auto probed = probePage(c, query, scan, onRecord);
        if (!probed) return probed.error();
        if (*probed) return **probed;
    }
    if (!query.candidates.empty()) return candidatePage(c, query, scan, onRecord);
    if (query.keyQuery) return windowThenKeys(c, query, scan, onRecord);
    const std::string match = query.match.empty() ? "unit : \"" + unitToken(scan.unitId) + "\"" : query.match;
    auto seen = readPage(c, matchPage(query, scan, match), scan.limit, onRecord);
    if (!seen) return seen.error();
    return *seen > scan.limit;
}

Expected<std::int64_t> latestArrival(Connection& c) {
    std::int64_t arrival = 0;
    if (auto ran = c.run("SELECT value FROM counters WHERE name = 'arrival'", {},
                         [&](const Row& row) { arrival = row.integer(0); }); !ran) {
        return ran.error();
    }
    return arrival;
}

Result<LogPage> searchRecords(Connection& c, const Unit& unit, const LogSearch& search) {
    auto index = detail::readIndex(c, unit);
    if (!index && index.error().kind != FailureKind::NotFound) return std::move(index.error());

    LogPage page;
    if (search.snapshot) {
        page.snapshot = *search.snapshot;
    } else {
        auto latest = latestArrival(c);
        if (!latest) return storageFailure(latest.error());
        page.snapshot = *latest;
    }
    PageScan scan{unit.id, keyRangeOf(search.startTime, search.endTime), search.reverse, page.snapshot, search.limit};
    if (search.afterKey && search.reverse) scan.range.last = std::min(scan.range.last, *search.afterKey - 1);
    if (search.afterKey && !search.reverse) scan.range.first = std::max(scan.range.first, *search.afterKey + 1);
    // The plan counts what the page's range holds, not the unit's whole history.
    auto compiled = compileQuery(search.query, index ? &*index : nullptr, unit.id, factsOf(c, scan.range));
    if (!compiled) return std::move(compiled.error());
    std::int64_t lastKey = 0;
    auto more = scanPage(c, *compiled, scan, [&](std::int64_t key, std::string_view body) {
        page.records.emplace_back(body);
        lastKey = key;
    });
    if (!more) return storageFailure(more.error());
    if (*more) page.lastKey = lastKey;
    return page;
}

Result<LogPage> LogSearcher::search(Scope scope, std::string_view projectCode, std::string_view unitCode,
                                    const LogSearch& search, Interruption* interruption) {
    return db_.read(
        [&](Connection& c) -> Result<LogPage> {
            auto unit = detail::findUnitIn(c, scope, projectCode, unitCode);
            if (!unit) return std::move(unit.error());
            return searchRecords(c, *unit, search);
        },
        interruption);
}

Result<std::optional<QueryNode>> parseQueryParameter(std::string_view text) {
    auto parsed = parseQuery(text);
    if (!parsed) {
        return invalid("QuerySyntaxError",
                       "query position " + std::to_string(parsed.error().position) + ": " + parsed.error().message,
                       Json{{"position", parsed.error().position}});
    }
    return *std::move(parsed);
}

}  // namespace local
