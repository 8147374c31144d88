#pragma once
// Quoting of texts and characters as the framework's messages show them.

#include <string>
#include <string_view>
#include <vector>

namespace cli {

// True for the code points that are shown as they are inside quotes: letters, marks, numbers,
// punctuation, symbols and the ASCII blank.
bool isPrintable(char32_t codePoint);

// One byte, taken as the code point of the same number, in single quotes with backslash escapes.
std::string quoteChar(unsigned char byte);

// Words as a bracketed list separated by blanks, each in back quotes where that can show it
// exactly, else in double quotes.
std::string quoteWords(const std::vector<std::string>& words);

}  // namespace cli
