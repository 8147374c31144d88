/*
 * Turns the text of a search into a tree of QueryNode, and writes such a tree out with its
 * grouping shown. Parser holds one current token, which it refills from Lexer, and descends from
 * parseOr through parseAnd and parseNot to parsePrimary, so that the operator which binds tightest
 * is read deepest. A failure is stored in error_ and an empty result unwinds the descent to
 * parse(), which reports it. Positions are byte offsets during the descent and become character
 * positions just before parse() returns.
 */
#include "local/search/search_query.h"

#include <algorithm>
#include <cstdio>

#include "utf8/utf8.h"

namespace local {

namespace {

// Keywords have no kind of their own: AND, OR and NOT arrive as Word and the parser recognises
// them by their text. A quoted "and" arrives as Quoted, so it stays a search term.
enum class TokenKind { Word, Quoted, Open, Close, Compare, Equals, End };

struct Token {
    TokenKind kind = TokenKind::End;
    std::string text;  // Word and Quoted: the text, unquoted
    Comparison comparison = Comparison::Equal;
    std::size_t offset = 0;  // byte where the token begins
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// A lone "=" is no comparison, but a token of its own that the parser refuses with a hint.
bool endsWord(char c) {
    return isBlank(c) || beginsComparison(c) || std::string_view("()\"=").find(c) != std::string_view::npos;
}
// Only ASCII is accepted, so a byte of a multi-byte UTF-8 character fails the test.
bool isFieldNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '@' || c == '-';
}

// Only `word` is raised to upper case, so `keyword` must be given in capitals. The sizes are
// compared first because std::equal reads as many characters of `keyword` as `word` has.
bool sameWord(std::string_view word, std::string_view keyword) {
    return word.size() == keyword.size() && std::equal(word.begin(), word.end(), keyword.begin(), [](char a, char b) {
               return (a >= 'a' && a <= 'z' ? a - 32 : a) == b;
           });
}

// How messages name a comparison: one that takes any value by its text ("':'"), those that take
// a number together ("the comparison", "a comparison").
std::string comparisonNamed(Comparison comparison, const char* article = "the") {
    if (ruleOf(comparison).takesNumber) return std::string(article) + " comparison";
    return quotedComparison(comparison);
}

// What a lone "=" is told.
std::string equalsHint() { return "use " + quotedComparison(Comparison::Equal) + " to compare a field with a value"; }

// Splits the query into tokens one at a time; a broken quote is reported as an error token text.
class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    // At the end of the text it returns an End token whose offset is the text's size, and does so
    // again on each further call. Blanks between tokens are dropped, so `status : 500` gives the
    // same tokens as `status:500`.
    ravix::Expected<Token, QueryError> next() {
        while (at_ < text_.size() && isBlank(text_[at_])) ++at_;
        Token token;
        token.offset = at_;
        if (at_ == text_.size()) return token;
        char c = text_[at_];
        if (c == '"') return quoted(token);
        if (const ComparisonRule* rule = comparisonAt(text_.substr(at_))) {
            // Moves by the length of the matched rule's own text, as comparisons are not all one
            // character long.
            at_ += rule->queryText.size();
            token.kind = TokenKind::Compare;
            token.comparison = rule->comparison;
            return token;
        }
        ++at_;
        switch (c) {
            case '(': token.kind = TokenKind::Open; return token;
            case ')': token.kind = TokenKind::Close; return token;
            case '=': token.kind = TokenKind::Equals; return token;
            default: break;
        }
        // Not a one-character token: step back so that the word is read from its first character.
        --at_;
        while (at_ < text_.size() && !endsWord(text_[at_])) ++at_;
        token.kind = TokenKind::Word;
        token.text = std::string(text_.substr(token.offset, at_ - token.offset));
        return token;
    }

private:
    // Starts on the opening quote and leaves the cursor after the closing one. The text may be
    // empty, as `""` is a complete token.
    ravix::Expected<Token, QueryError> quoted(Token& token) {
        ++at_;
        token.kind = TokenKind::Quoted;
        while (at_ < text_.size() && text_[at_] != '"') {
            // A backslash keeps the next character as it is: \" and \\ in quoted text.
            if (text_[at_] == '\\' && at_ + 1 < text_.size()) ++at_;
            token.text.push_back(text_[at_++]);
        }
        // The error points at the opening quote, since the text ran out before a closing one. A
        // backslash as the very last character also ends here.
        if (at_ == text_.size()) return QueryError{token.offset, "the quoted text is not closed"};
        ++at_;
        return token;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// Serves one parse: the lexer's place, the kept error and the condition count are not reset. It
// views the caller's text without copying it.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text), lexer_(text) {}

    ravix::Expected<std::optional<QueryNode>, QueryError> parse() {
        if (utf8::characterCount(text_) > maxQueryCharacters) {
            // Already a character position, so it does not go through atCharacter like the errors
            // below.
            return QueryError{maxQueryCharacters + 1,
                              "the query is longer than " + std::to_string(maxQueryCharacters) + " characters"};
        }
        // A control character has no place in a query and must never reach the storage below.
        auto control = std::find_if(text_.begin(), text_.end(), [](unsigned char c) {
            // Taking the character as unsigned matters: where char is signed, the bytes of
            // non-ASCII UTF-8 text would be negative and pass for control characters. Tab, line
            // feed and carriage return are let through as blanks.
            return (c < 0x20 && !isBlank(static_cast<char>(c))) || c == 0x7f;
        });
        if (control != text_.end()) {
            char code[8];
            std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(static_cast<unsigned char>(*control)));
            return atCharacter(QueryError{static_cast<std::size_t>(control - text_.begin()),
                                          std::string("the query holds the control character ") + code});
        }
        if (!advance()) return atCharacter(*error_);
        if (current_.kind == TokenKind::End) return std::optional<QueryNode>();
        auto root = parseOr(0);
        if (error_) return atCharacter(*error_);
        // parseOr stops at the first token that cannot continue an expression, such as the ')' in
        // `a)` or the comparison in `"a":b`, so anything but End here is an error.
        if (current_.kind != TokenKind::End) return atCharacter(unexpected());
        toCharacters(*root);
        return std::optional<QueryNode>(std::move(*root));
    }

private:
    using Parsed = std::optional<QueryNode>;

    bool isKeyword(std::string_view keyword) const {
        return current_.kind == TokenKind::Word && sameWord(current_.text, keyword);
    }
    // Tells whether a term may follow without a written AND. NOT counts as a start, so `a NOT b`
    // reads as a AND (NOT b).
    bool startsOperand() const {
        return current_.kind == TokenKind::Quoted || current_.kind == TokenKind::Open ||
               (current_.kind == TokenKind::Word && !isKeyword("AND") && !isKeyword("OR"));
    }

    // Reads the next token; false (with the error kept) when the query cannot be split there.
    bool advance() {
        auto next = lexer_.next();
        if (!next) {
            error_ = next.error();
            return false;
        }
        current_ = *std::move(next);
        return true;
    }

    // The first error wins. Returning an empty result lets a caller write `return fail(...)`, and
    // wherever the descent gives an empty result error_ is set, which parse() relies on before it
    // reads the root.
    Parsed fail(std::size_t offset, std::string message) {
        if (!error_) error_ = QueryError{offset, std::move(message)};
        return std::nullopt;
    }

    Parsed tooDeep(std::size_t offset) {
        return fail(offset, "the query nests deeper than " + std::to_string(maxQueryDepth) + " levels");
    }

    QueryError unexpected() const {
        switch (current_.kind) {
            case TokenKind::Close: return {current_.offset, "this ')' closes no '('"};
            case TokenKind::Compare:
                return {current_.offset, "only a field name may stand before " + comparisonNamed(current_.comparison, "a")};
            case TokenKind::Equals: return {current_.offset, equalsHint()};
            case TokenKind::End:
                return {current_.offset, "the query ends where a term, a field condition or '(' is due"};
            default: return {current_.offset, "a term, a field condition or '(' is due here"};
        }
    }

    // Positions are bytes while parsing; a reader counts characters.
    void toCharacters(QueryNode& node) const {
        // Must run once for each node, as it replaces bytes by characters in place. In `é b` the b
        // lies at byte 3; two characters stand before it, so its position becomes 3, counted from
        // 1.
        node.position = utf8::characterCount(text_.substr(0, node.position)) + 1;
        for (auto& child : node.children) toCharacters(child);
    }

    QueryError atCharacter(QueryError error) const {
        error.position = utf8::characterCount(text_.substr(0, error.position)) + 1;
        return error;
    }

    // A single item is returned without a wrapper, which keeps And and Or nodes at two or more
    // children. Parenthesised groups are not merged: `(a b) c` stays an And inside an And.
    static QueryNode group(QueryNode::Kind kind, std::vector<QueryNode> children) {
        if (children.size() == 1) return std::move(children.front());
        QueryNode node;
        node.kind = kind;
        // Read before the children are moved away. A group in parentheses thus begins at its first
        // item, not at its '('.
        node.position = children.front().position;
        node.children = std::move(children);
        return node;
    }

    Parsed parseOr(std::size_t depth) {
        std::vector<QueryNode> items;
        for (;;) {
            auto item = parseAnd(depth);
            if (!item) return std::nullopt;
            items.push_back(std::move(*item));
            if (!isKeyword("OR")) break;
            if (!advance()) return std::nullopt;
        }
        return group(QueryNode::Kind::Or, std::move(items));
    }

    // Because parseOr collects whole AND runs, `a OR b c` becomes (OR "a" (AND "b" "c")).
    Parsed parseAnd(std::size_t depth) {
        std::vector<QueryNode> items;
        for (;;) {
            auto item = parseNot(depth);
            if (!item) return std::nullopt;
            items.push_back(std::move(*item));
            if (isKeyword("AND")) {
                if (!advance()) return std::nullopt;
            } else if (!startsOperand()) {
                break;
            }
        }
        return group(QueryNode::Kind::And, std::move(items));
    }

    // Calls itself for `NOT NOT a`, each NOT taking one level. Levels are shared with parentheses,
    // so the limit bounds the recursion whichever way a query nests: 32 levels pass and the 33rd
    // is refused.
    Parsed parseNot(std::size_t depth) {
        if (!isKeyword("NOT")) return parsePrimary(depth);
        std::size_t offset = current_.offset;
        if (depth + 1 > maxQueryDepth) return tooDeep(offset);
        if (!advance()) return std::nullopt;
        auto child = parseNot(depth + 1);
        if (!child) return std::nullopt;
        QueryNode node;
        node.kind = QueryNode::Kind::Not;
        node.position = offset;
        node.children.push_back(std::move(*child));
        return node;
    }

    Parsed parsePrimary(std::size_t depth) {
        if (current_.kind == TokenKind::Open) {
            std::size_t open = current_.offset;
            if (depth + 1 > maxQueryDepth) return tooDeep(open);
            if (!advance()) return std::nullopt;
            auto inner = parseOr(depth + 1);
            if (!inner) return std::nullopt;
            if (current_.kind != TokenKind::Close) {
                // The position in the message text is converted here, because atCharacter converts
                // only the error's own position.
                return fail(current_.offset, "')' is due here to close the '(' at position " +
                                                 std::to_string(utf8::characterCount(text_.substr(0, open)) + 1));
            }
            if (!advance()) return std::nullopt;
            return inner;
        }
        if (current_.kind == TokenKind::Quoted) {
            Token phrase = std::move(current_);
            if (!advance()) return std::nullopt;
            return counted(term(std::move(phrase), false));
        }
        // Handled before unexpected(), whose message for ')' would be wrong for `()`, where the
        // bracket does close one.
        if (current_.kind == TokenKind::Close || isKeyword("AND") || isKeyword("OR")) {
            return fail(current_.offset, "a term, a field condition or '(' is due here");
        }
        if (current_.kind != TokenKind::Word) {
            auto error = unexpected();
            return fail(error.position, error.message);
        }
        // The word is moved out before advance() overwrites the current token; the token after it
        // decides between a field condition and a plain term.
        Token word = std::move(current_);
        if (!advance()) return std::nullopt;
        if (current_.kind == TokenKind::Compare) return counted(field(std::move(word)));
        if (current_.kind == TokenKind::Equals) return fail(current_.offset, equalsHint());
        return counted(term(std::move(word), true));
    }

    // A term; an unquoted word may end in "*" to match the words it begins.
    Parsed term(Token token, bool unquoted) {
        QueryNode node;
        node.kind = QueryNode::Kind::Term;
        node.position = token.offset;
        node.text = std::move(token.text);
        // One star is removed, so `a**` searches for the prefix `a*`. Quoted text keeps its star
        // and may be empty, hence the test of `unquoted` before back().
        if (unquoted && node.text.back() == '*') {
            node.text.pop_back();
            node.prefix = true;
            if (node.text.empty()) return fail(node.position, "'*' needs the beginning of a word before it");
        }
        return node;
    }

    // A field condition: the name is read, the current token is its comparison.
    Parsed field(Token name) {
        if (!std::all_of(name.text.begin(), name.text.end(), isFieldNameCharacter)) {
            return fail(name.offset,
                        "\"" + name.text + "\" is not a field name (letters, digits, \"_\", \".\", \"@\", \"-\")");
        }
        QueryNode node;
        node.kind = QueryNode::Kind::Field;
        node.position = name.offset;
        node.text = std::move(name.text);
        // Taken before advance() replaces the comparison token with the value.
        node.comparison = current_.comparison;
        const bool takesNumber = ruleOf(node.comparison).takesNumber;
        std::size_t operatorOffset = current_.offset;
        if (!advance()) return std::nullopt;
        // Any word will do as a value, keywords included: `status:and` is a condition on the value
        // "and". Unlike a lone `*` term, `path:*` is accepted, with an empty value and `prefix`
        // set.
        if (!takesNumber && (current_.kind == TokenKind::Word || current_.kind == TokenKind::Quoted)) {
            node.value = std::move(current_.text);
            if (current_.kind == TokenKind::Word && node.value.back() == '*') {
                node.value.pop_back();
                node.prefix = true;
            }
        } else if (takesNumber && current_.kind == TokenKind::Word && queryNumber(current_.text)) {
            node.value = std::move(current_.text);
        } else {
            // At the end of the query there is no token to point at, so the error marks the
            // comparison: for `latency>=` that is position 8.
            return fail(current_.kind == TokenKind::End ? operatorOffset : current_.offset,
                        std::string(takesNumber ? "a number" : "a value") + " is due after " +
                            comparisonNamed(node.comparison));
        }
        if (!advance()) return std::nullopt;
        return node;
    }

    // Counts a term or field condition; the query is refused past the limit.
    Parsed counted(Parsed node) {
        // An empty node is passed on uncounted, its error already kept. Groups and NOT do not
        // count; with a limit of 64, the 65th condition is refused at its own position.
        if (node && ++conditions_ > maxQueryConditions) {
            return fail(node->position, "the query holds more than " + std::to_string(maxQueryConditions) +
                                            " terms and field conditions");
        }
        return node;
    }

    std::string_view text_;
    Lexer lexer_;
    Token current_;
    std::optional<QueryError> error_;
    std::size_t conditions_ = 0;
};

// Escapes the two characters that the lexer's quoted() unescapes, so `a"b` is written as "a\"b".
std::string quotedText(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

}  // namespace

// The nodes own their strings, so the result may outlive `text`.
ravix::Expected<std::optional<QueryNode>, QueryError> parseQuery(std::string_view text) { return Parser(text).parse(); }

std::string describeQuery(const QueryNode& node) {
    switch (node.kind) {
        case QueryNode::Kind::Term: return quotedText(node.text) + (node.prefix ? "*" : "");
        case QueryNode::Kind::Field: {
            const ComparisonRule& rule = ruleOf(node.comparison);
            const std::string field = node.text + std::string(rule.queryText);
            // A number is written as the query gave it, without quotes, since the parser takes no
            // quoted number after such a comparison.
            if (rule.takesNumber) return field + node.value;
            return field + quotedText(node.value) + (node.prefix ? "*" : "");
        }
        case QueryNode::Kind::Not: return "(NOT " + describeQuery(node.children.front()) + ")";
        case QueryNode::Kind::And:
        case QueryNode::Kind::Or: {
            std::string out = node.kind == QueryNode::Kind::And ? "(AND" : "(OR";
            for (const auto& child : node.children) out.append(" ").append(describeQuery(child));
            return out + ")";
        }
    }
    return "";
}

}  // namespace local
