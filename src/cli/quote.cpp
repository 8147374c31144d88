// Double-quoted, single-quoted and back-quoted forms of texts for the framework's messages.

#include <algorithm>
#include <cstdint>

#include "cli/flag.h"
#include "cli/quote.h"
#include "utf8/utf8.h"

namespace cli {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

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
        utf8::append(out, codePoint);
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
        const utf8::Char decoded = utf8::decode(word, 0);
        if (decoded.length == 0) return false;
        const char32_t c = decoded.code;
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
        const utf8::Char decoded = utf8::decode(text, 0);
        if (decoded.length != 0) {
            appendEscaped(out, decoded.code, '"');
        } else {
            appendByteEscape(out, static_cast<unsigned char>(text.front()));
        }
        text.remove_prefix(std::max<std::size_t>(decoded.length, 1));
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
