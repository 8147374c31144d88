#include "settings/scalar.h"

#include <cstdint>
#include <optional>
#include <regex>
#include <string>

namespace settings {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isOneOf(std::string_view text, std::initializer_list<std::string_view> words) {
    for (std::string_view word : words) {
        if (text == word) return true;
    }
    return false;
}

bool isNullWord(std::string_view text) { return isOneOf(text, {"~", "null", "Null", "NULL"}); }

bool isTrueWord(std::string_view text) { return isOneOf(text, {"true", "True", "TRUE"}); }

bool isFalseWord(std::string_view text) { return isOneOf(text, {"false", "False", "FALSE"}); }

// The words older YAML readers take as booleans; written quoted so they stay text everywhere.
bool isYaml11BooleanWord(std::string_view text) {
    return isOneOf(text, {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO",
                          "on", "On", "ON", "off", "Off", "OFF"});
}

std::string_view withoutSign(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    return text;
}

int digitValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// The base and digits of an unsigned integer body ("0x1F" → 16, "1F"); nullopt when the
// body is not integer syntax. Underscores may stand anywhere among the digits.
struct IntegerBody {
    int base;
    std::string_view digits;
};

std::optional<IntegerBody> integerBody(std::string_view body, bool allowBinary) {
    if (body.empty() || !isDigit(body.front())) return std::nullopt;
    IntegerBody result{10, body};
    if (body.size() > 1 && body[0] == '0') {
        const char marker = body[1];
        if (marker == 'x') result = {16, body.substr(2)};
        else if (marker == 'o') result = {8, body.substr(2)};
        else if (marker == 'b' && allowBinary) result = {2, body.substr(2)};
    }
    bool anyDigit = false;
    for (char c : result.digits) {
        if (c == '_') continue;
        if (digitValue(c) >= result.base) return std::nullopt;
        anyDigit = true;
    }
    if (!anyDigit) return std::nullopt;
    return result;
}

// Decimal text of an integer scalar whose value fits 64 bits (signed when negative).
std::optional<std::string> integerAsDecimal(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    const auto body = integerBody(withoutSign(text), false);
    if (!body) return std::nullopt;
    std::uint64_t magnitude = 0;
    for (char c : body->digits) {
        if (c == '_') continue;
        const auto digit = static_cast<std::uint64_t>(digitValue(c));
        if (magnitude > (UINT64_MAX - digit) / static_cast<std::uint64_t>(body->base)) {
            return std::nullopt;
        }
        magnitude = magnitude * static_cast<std::uint64_t>(body->base) + digit;
    }
    if (negative && magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // Built front to back: inserting the sign draws a false -Wrestrict from GCC 12 when optimising.
    std::string decimal = negative && magnitude != 0 ? "-" : "";
    decimal += std::to_string(magnitude);
    return decimal;
}

// Digits (and underscores) from `pos`; returns how many digits, not counting underscores.
std::size_t skipDigits(std::string_view text, std::size_t& pos) {
    std::size_t digits = 0;
    for (; pos < text.size() && (isDigit(text[pos]) || text[pos] == '_'); ++pos) {
        if (text[pos] != '_') ++digits;
    }
    return digits;
}

bool isFloat(std::string_view text) {
    if (isOneOf(text, {".nan", ".NaN", ".NAN"})) return true;
    const std::string_view body = withoutSign(text);
    if (isOneOf(body, {".inf", ".Inf", ".INF"})) return true;
    if (body.empty() || !(isDigit(body.front()) || body.front() == '.')) return false;
    std::size_t pos = 0;
    std::size_t mantissaDigits = skipDigits(body, pos);
    if (pos < body.size() && body[pos] == '.') {
        ++pos;
        mantissaDigits += skipDigits(body, pos);
    }
    if (mantissaDigits == 0) return false;
    if (pos < body.size() && (body[pos] == 'e' || body[pos] == 'E')) {
        ++pos;
        if (pos < body.size() && (body[pos] == '+' || body[pos] == '-')) ++pos;
        const std::size_t exponentStart = pos;
        while (pos < body.size() && isDigit(body[pos])) ++pos;
        if (pos == exponentStart) return false;
    }
    return pos == body.size();
}

// A date such as 2024-01-01, alone or followed by a time (T, t or blanks, then the time).
bool isTimestamp(std::string_view text) {
    std::size_t pos = 0;
    auto digitRun = [&](std::size_t least, std::size_t most) {
        const std::size_t start = pos;
        while (pos < text.size() && isDigit(text[pos]) && pos - start < most) ++pos;
        return pos - start >= least;
    };
    auto dash = [&] { return pos < text.size() && text[pos++] == '-'; };
    if (!(digitRun(4, 4) && dash() && digitRun(1, 2) && dash() && digitRun(1, 2))) return false;
    if (pos == text.size()) return true;
    const char next = text[pos];
    return next == 'T' || next == 't' || next == ' ' || next == '\t';
}

// The plain scalars a YAML 1.1 reader resolves to numbers or to its merge and value keys, as
// the YAML 1.1 type definitions and their best-known reader give them: sexagesimal numbers
// (1:20), octal without "0o", floats with a bare or doubled dot, underscores anywhere, "<<", "=".
bool isYaml11NonText(std::string_view text) {
    static const std::regex yaml11(
        "[-+]?0b[0-1_]+"
        "|[-+]?0[0-7_]+"
        "|[-+]?(0|[1-9][0-9_]*)"
        "|[-+]?0x[0-9a-fA-F_]+"
        "|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+"
        "|[-+]?([0-9][0-9_]*)?\\.[0-9._]*([eE][-+]?[0-9]+)?"
        "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*"
        "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"
        "|<<|=",
        std::regex::optimize);
    return std::regex_match(text.begin(), text.end(), yaml11);
}

Node::Scalar nonText(std::string text) {
    std::string written = text;
    return Node::Scalar{std::move(text), false, std::move(written)};
}

}  // namespace

Node::Scalar resolvePlain(std::string_view plain) {
    if (plain.empty() || isNullWord(plain)) return Node::Scalar{"", false, "null"};
    if (isTrueWord(plain)) return nonText("true");
    if (isFalseWord(plain)) return nonText("false");
    if (auto decimal = integerAsDecimal(plain)) return nonText(std::move(*decimal));
    // Integers too large for 64 bits land here as floats and keep their digits.
    if (isFloat(plain)) return nonText(std::string(plain));
    return Node::Scalar{std::string(plain), true, ""};
}

bool plainReadsAsNonText(std::string_view text) {
    return text.empty() || isNullWord(text) || isTrueWord(text) || isFalseWord(text) ||
           isYaml11BooleanWord(text) || integerBody(withoutSign(text), true).has_value() ||
           isFloat(text) || isTimestamp(text) || isYaml11NonText(text);
}

}  // namespace settings
