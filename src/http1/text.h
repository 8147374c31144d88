#pragma once
// The small text rules of HTTP/1 heads, shared by every part of the codec and by its callers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http1 {

// The text without the blanks and tabs at either end (a header value without its whitespace).
std::string_view trimmed(std::string_view text);

// True when both read the same in ASCII letters of any case (header names and codings).
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// The text with its ASCII capitals made small.
std::string lowered(std::string_view text);

// True for one or more token characters: what a method or a header name is made of.
bool isToken(std::string_view text);

// A count in base 10 or 16 made of digits only (no sign, no blank, no prefix) and at most
// `maxDigits` of them when that is not 0; nullopt for anything else or a value past 64 bits.
std::optional<std::uint64_t> parseCount(std::string_view text, int base, std::size_t maxDigits = 0);

// Takes the next line off `text`: the bytes up to LF (or all that is left), one CR before the
// LF dropped.
std::string_view takeLine(std::string_view& text);

}  // namespace http1
