#pragma once
// UTF-8, strictly: decoding one character at a time and encoding a code point.

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

// One character of a UTF-8 text; length 0 marks a byte that does not start a valid sequence.
struct Char {
    char32_t code = 0;
    std::size_t length = 0;
};

// Decodes the character at `pos`: no overlong forms, surrogates or values above U+10FFFF.
Char decode(std::string_view text, std::size_t pos);

// True when the whole text is valid UTF-8.
bool isValid(std::string_view text);

// Number of characters (code points) of valid UTF-8: the bytes that do not continue a sequence.
std::size_t characterCount(std::string_view text);

// Appends the UTF-8 bytes of a code point (at most U+10FFFF).
void append(std::string& out, char32_t code);

}  // namespace utf8
