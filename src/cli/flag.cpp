// Flag values, flag sets and the parsers of integer and boolean command-line values.

#include <cassert>
#include <limits>

#include "cli/flag.h"

namespace cli {
namespace {

// Why a number was refused: Syntax for malformed text, Range for a value that does not fit.
// parseMagnitude reports the kind, and parseInt64 turns it into a message that quotes the original
// text.
enum class IntFailure { Syntax, Range };

// The wording is that of Go's strconv errors. Callers pass the text with its sign, so the message
// shows what was typed.
std::string intFailureText(std::string_view text, IntFailure failure) {
    return "strconv.ParseInt: parsing " + quote(text) + ": " +
           (failure == IntFailure::Syntax ? "invalid syntax" : "value out of range");
}

// Lower case for ASCII letters; no other byte becomes a letter.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Looks only at the first two characters; whether digits follow is left to the caller.
bool isBasePrefix(std::string_view text) {
    return text.size() >= 2 && text[0] == '0' &&
           (lower(text[1]) == 'b' || lower(text[1]) == 'o' || lower(text[1]) == 'x');
}

// Underscores may only separate digits, or follow a base prefix and precede a digit.
bool underscoresWellPlaced(std::string_view digits) {
    char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
    std::size_t i = 0;
    bool hex = false;
    if (isBasePrefix(digits)) {
        i = 2;
        // The prefix counts as a digit, which lets an underscore follow it directly, as in
        // "0x_1f".
        saw = '0';
        hex = lower(digits[1]) == 'x';
    }
    for (; i < digits.size(); ++i) {
        const char c = digits[i];
        if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
            saw = '0';
        } else if (c == '_') {
            // Refuses a leading underscore and a doubled one: "_7" fails at the start state,
            // "1__2" at the second underscore.
            if (saw != '0') return false;
            saw = '_';
        } else {
            if (saw == '_') return false;
            saw = '!';
        }
    }
    // An underscore at the end, as in "12_", has no digit after it.
    return saw != '_';
}

// Reads an unsigned number with an optional base prefix. Overflow is noticed digit by digit, so
// a long run of digits is out of range even when a bad character follows it.
std::optional<IntFailure> parseMagnitude(std::string_view text, std::uint64_t& out) {
    if (text.empty()) return IntFailure::Syntax;
    // Keeps the prefix, which is cut from `text` below but needed by the underscore check.
    const std::string_view whole = text;
    unsigned base = 10;
    if (text[0] == '0') {
        // A prefix needs at least one character after it. A bare "0x" falls to the octal case
        // below, where "x" is refused as a digit.
        if (text.size() >= 3 && lower(text[1]) == 'b') {
            base = 2;
            text.remove_prefix(2);
        } else if (text.size() >= 3 && lower(text[1]) == 'o') {
            base = 8;
            text.remove_prefix(2);
        } else if (text.size() >= 3 && lower(text[1]) == 'x') {
            base = 16;
            text.remove_prefix(2);
        } else {
            // A leading zero alone means octal: "010" is 8 and "08" is a syntax error. A lone "0"
            // leaves no digits, so the loop is skipped and the value stays 0.
            base = 8;
            text.remove_prefix(1);
        }
    }
    constexpr std::uint64_t maxValue = std::numeric_limits<std::uint64_t>::max();
    // The smallest value whose product with the base no longer fits in 64 bits; for base 10 it is
    // 1844674407370955162.
    const std::uint64_t cutoff = maxValue / base + 1;
    bool underscores = false;
    std::uint64_t value = 0;
    for (const char c : text) {
        unsigned digit = 0;
        if (c == '_') {
            underscores = true;
            continue;
        }
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (lower(c) >= 'a' && lower(c) <= 'z') {
            // Letters count from 10 in every base; the comparison with the base then refuses those
            // too large, such as "g" in hexadecimal.
            digit = static_cast<unsigned>(lower(c) - 'a') + 10;
        } else {
            return IntFailure::Syntax;
        }
        if (digit >= base) return IntFailure::Syntax;
        if (value >= cutoff) return IntFailure::Range;
        value *= base;
        const std::uint64_t next = value + digit;
        // The product fits here, but adding the digit may still wrap. For 18446744073709551616,
        // the product ends in 610 and adding 6 wraps to 0, which is below it.
        if (next < value) return IntFailure::Range;
        value = next;
    }
    if (underscores && !underscoresWellPlaced(whole)) return IntFailure::Syntax;
    // Written only on success; parseInt64 and Flag::reset rely on a failure leaving the target
    // alone.
    out = value;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> parseInt64(std::string_view text, std::int64_t& out) {
    if (text.empty()) return intFailureText(text, IntFailure::Syntax);
    std::string_view digits = text;
    const bool negative = digits[0] == '-';
    // Only one sign is removed, so "+-5" fails on the second, and a lone sign leaves empty text,
    // which is a syntax error.
    if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
    std::uint64_t magnitude = 0;
    if (const auto failure = parseMagnitude(digits, magnitude)) {
        return intFailureText(text, *failure);
    }
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;  // one past the largest int64
    // The negative range reaches one further: a magnitude of exactly 2^63 is accepted with a minus
    // sign and refused without.
    if (negative ? magnitude > limit : magnitude >= limit) {
        return intFailureText(text, IntFailure::Range);
    }
    // Unsigned negation keeps -9223372036854775808 exact.
    out = static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
    return std::nullopt;
}

// Only these exact spellings count; "tRUE" or "yes" is refused and `out` stays unchanged.
std::optional<std::string> parseBool(std::string_view text, bool& out) {
    if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") {
        out = true;
        return std::nullopt;
    }
    if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") {
        out = false;
        return std::nullopt;
    }
    return "strconv.ParseBool: parsing " + quote(text) + ": invalid syntax";
}

// Stores the value but leaves `changed` alone; dispatch marks the flag once this succeeds. A
// refused value keeps the previous one.
std::optional<std::string> Flag::set(std::string_view value) {
    switch (type) {
    case FlagType::Text:
        text.assign(value);
        return std::nullopt;
    case FlagType::Int64:
        return parseInt64(value, integer);
    case FlagType::Bool:
        return parseBool(value, boolean);
    }
    return std::nullopt;
}

void Flag::reset() {
    changed = false;
    switch (type) {
    case FlagType::Text:
        text = defaultText;
        break;
    case FlagType::Int64:
        // Zero first, because parseInt64 writes nothing on failure and an empty default is not
        // parsed at all.
        integer = 0;
        if (!defaultText.empty()) parseInt64(defaultText, integer);
        break;
    case FlagType::Bool:
        boolean = defaultText == "true";
        break;
    }
}

// Gives the normalized value, not the typed text: an integer given as "0x10" reads "16", a boolean
// given as "T" reads "true".
std::string Flag::valueText() const {
    switch (type) {
    case FlagType::Text:
        return text;
    case FlagType::Int64:
        return std::to_string(integer);
    case FlagType::Bool:
        return boolean ? "true" : "false";
    }
    return {};
}

// Compares the default's text, not its value; addInt64 and addBool produce exactly the "0" and
// "false" tested here. Help texts omit such defaults.
bool Flag::defaultIsZero() const {
    switch (type) {
    case FlagType::Text:
        return defaultText.empty();
    case FlagType::Int64:
        return defaultText.empty() || defaultText == "0";
    case FlagType::Bool:
        return defaultText.empty() || defaultText == "false";
    }
    return true;
}

Flag makeFlag(std::string name, char shorthand, FlagType type, std::string usage, std::string defaultText) {
    Flag flag;
    flag.name = std::move(name);
    flag.shorthand = shorthand;
    flag.type = type;
    flag.usage = std::move(usage);
    flag.defaultText = std::move(defaultText);
    // Must come last: it derives the current value from the type and default text set above.
    flag.reset();
    return flag;
}

Flag& FlagSet::addText(std::string name, char shorthand, std::string defaultValue, std::string usage) {
    return add(
        makeFlag(std::move(name), shorthand, FlagType::Text, std::move(usage), std::move(defaultValue)));
}

Flag& FlagSet::addInt64(std::string name, char shorthand, std::int64_t defaultValue, std::string usage) {
    return add(makeFlag(std::move(name), shorthand, FlagType::Int64, std::move(usage),
                        std::to_string(defaultValue)));
}

Flag& FlagSet::addBool(std::string name, char shorthand, bool defaultValue, std::string usage) {
    return add(makeFlag(std::move(name), shorthand, FlagType::Bool, std::move(usage),
                        defaultValue ? "true" : "false"));
}

Flag* FlagSet::find(std::string_view name) const {
    for (const auto& flag : flags_) {
        if (flag->name == name) return flag.get();
    }
    return nullptr;
}

Flag* FlagSet::findShorthand(char shorthand) const {
    // Zero means no shorthand, so flags without one neither match a lookup nor clash with each
    // other in add.
    if (shorthand == 0) return nullptr;
    for (const auto& flag : flags_) {
        if (flag->shorthand == shorthand) return flag.get();
    }
    return nullptr;
}

Flag& FlagSet::add(Flag flag) {
    assert(!find(flag.name) && !findShorthand(flag.shorthand) && "flag declared twice");
    // Each flag has its own allocation, so references returned here and pointers from find stay
    // valid as the vector grows.
    flags_.push_back(std::make_unique<Flag>(std::move(flag)));
    return *flags_.back();
}

}  // namespace cli
