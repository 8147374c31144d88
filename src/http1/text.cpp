/*
 * Character and number rules shared by the head and body readers. Letters are handled as plain
 * ASCII, so results do not depend on the locale. The functions returning views copy nothing, so
 * the caller's text must outlive them.
 */
#include "http1/text.h"

#include <algorithm>
#include <charconv>

namespace http1 {

namespace {

// Capitals lie 32 below their small letters: 'A' is 65, 'a' is 97.
char smallLetter(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool isTokenCharacter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string_view trimmed(std::string_view text) {
    std::size_t first = text.find_first_not_of(" \t");
    // Text of blanks alone has no first character to cut from.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return smallLetter(x) == smallLetter(y); });
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = smallLetter(c);
    return out;
}

bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return isTokenCharacter(c); });
}

std::optional<std::uint64_t> parseCount(std::string_view text, int base, std::size_t maxDigits) {
    if (text.empty() || (maxDigits != 0 && text.size() > maxDigits)) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars stops at the first character that is no digit, so "12x" or "0x1f" ends early and
    // is refused; overflow sets `error`.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string_view takeLine(std::string_view& text) {
    std::size_t end = text.find('\n');
    // Without a LF `end` is npos, and substr takes all that is left.
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace http1
