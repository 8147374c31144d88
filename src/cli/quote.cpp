// Double-quoted, single-quoted and back-quoted forms of texts for the framework's messages.

#include <cstdint>

#include "cli/flag.h"
#include "cli/quote.h"

namespace cli {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// One decoded character: its code point and how many bytes it took; `valid` is false
// for a byte that does not start a well-formed UTF-8 sequence (then `length` is 1).
struct Decoded {
    char32_t codePoint = 0;
    std::size_t length = 1;
    bool valid = false;
};

bool isContinuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
Decoded decodeUtf8(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length = 0;
    char32_t codePoint = 0;
    unsigned char low = 0x80, high = 0xbf;  // allowed range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        codePoint = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        codePoint = lead & 0x0f;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        codePoint = lead & 0x07;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return {};
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) return {};
    for (std::size_t i = 1; i < length; ++i) {
        if (!isContinuation(byte(i))) return {};
        codePoint = (codePoint << 6) | (byte(i) & 0x3f);
    }
    return {codePoint, length, true};
}

void appendUtf8(std::string& out, char32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xc0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3f));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xe0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (codePoint & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (codePoint & 0x3f));
    }
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hexDigits[(value >> shift) & 0xf];
}

void appendByteEscape(std::string& out, unsigned char byte) {
    out += "\\x";
    appendHex(out, byte, 2);
}

// Appends one character inside quotes `quoteMark`, escaping what cannot be shown as it is.
void appendEscaped(std::string& out, char32_t codePoint, char quoteMark) {
    if (codePoint == static_cast<unsigned char>(quoteMark) || codePoint == '\\') {
        out += '\\';
        out += static_cast<char>(codePoint);
        return;
    }
    if (isPrintable(codePoint)) {
        appendUtf8(out, codePoint);
        return;
    }
    switch (codePoint) {
    case '\a':
        out += "\\a";
        return;
    case '\b':
        out += "\\b";
        return;
    case '\f':
        out += "\\f";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    case '\v':
        out += "\\v";
        return;
    default:
        break;
    }
    if (codePoint < 0x20 || codePoint == 0x7f) {
        appendByteEscape(out, static_cast<unsigned char>(codePoint));
    } else if (codePoint < 0x10000) {
        out += "\\u";
        appendHex(out, codePoint, 4);
    } else {
        out += "\\U";
        appendHex(out, codePoint, 8);
    }
}

// Back quotes show a word exactly unless it holds a back quote, a control character other than
// the tab, a byte order mark or bytes that are not UTF-8.
bool canBackquote(std::string_view word) {
    while (!word.empty()) {
        const Decoded decoded = decodeUtf8(word);
        if (!decoded.valid) return false;
        const char32_t c = decoded.codePoint;
        if (c == 0xfeff || (c < 0x20 && c != '\t') || c == '`' || c == 0x7f) return false;
        word.remove_prefix(decoded.length);
    }
    return true;
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    while (!text.empty()) {
        const Decoded decoded = decodeUtf8(text);
        if (decoded.valid) {
            appendEscaped(out, decoded.codePoint, '"');
        } else {
            appendByteEscape(out, static_cast<unsigned char>(text.front()));
        }
        text.remove_prefix(decoded.length);
    }
    out += '"';
    return out;
}

std::string quoteChar(unsigned char byte) {
    std::string out = "'";
    appendEscaped(out, byte, '\'');
    out += '\'';
    return out;
}

std::string quoteWords(const std::vector<std::string>& words) {
    std::string out = "[";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ' ';
        out += canBackquote(words[i]) ? '`' + words[i] + '`' : quote(words[i]);
    }
    out += ']';
    return out;
}

}  // namespace cli
