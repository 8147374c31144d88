/*
 * Reads and writes UTF-8 held in byte strings. `decode` does the checking: it rejects a malformed
 * sequence by returning length 0, and `isValid` steps through a text by the lengths it returns.
 * `append` goes the other way, from code point to bytes, and `characterCount` skips decoding and
 * relies on the text being valid.
 */
#include "utf8/utf8.h"

namespace utf8 {

// `pos` must be below `text.size()`, because the lead byte is read before any length check.
Char decode(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
    else return {};
    if (lead == 0xE0) low = 0xA0;        // no overlong forms
    else if (lead == 0xED) high = 0x9F;  // no surrogates
    else if (lead == 0xF0) low = 0x90;
    else if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    // The size test comes first, so that a sequence cut short is refused before its second byte is
    // read.
    if (text.size() - pos < length || byte(1) < low || byte(1) > high) return {};
    // Keeps the payload bits of the lead byte. For E4 B8 AD the mask is 0xFF >> 4 = 0x0F, which
    // leaves 4; adding 0x38 and 0x2D, six bits each, gives U+4E2D.
    char32_t code = lead & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return {};
        code = (code << 6) | (byte(i) & 0x3F);
    }
    return {code, length};
}

bool isValid(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const Char c = decode(text, pos);
        if (c.length == 0) return false;
        pos += c.length;
    }
    return true;
}

void append(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text) count += (c & 0xc0) != 0x80;
    return count;
}

}  // namespace utf8
