#pragma once
// UTF-8 characters of settings texts: decoding one at a time, and the lower case of keys.

#include <cstddef>
#include <string>
#include <string_view>

namespace settings {

// One character of a UTF-8 text; length 0 marks a byte that does not start a valid sequence.
struct Utf8Char {
    char32_t code = 0;
    std::size_t length = 0;
};

// Decodes the character at `pos` strictly: no overlong forms, surrogates or values above U+10FFFF.
Utf8Char decodeUtf8(std::string_view text, std::size_t pos);

// A key in lower case: every letter, ASCII or not, by its Unicode lower-case mapping; bytes that
// are not UTF-8 stay as they are.
std::string lowerKey(std::string_view text);

}  // namespace settings
