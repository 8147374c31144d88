#include "settings/utf8.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "utf8/utf8.h"

namespace settings {

namespace {

// The C library's Unicode case tables, loaded only when a key holds a non-ASCII character;
// null when the system has no UTF-8 locale (such letters then keep their case).
locale_t unicodeCaseTables() {
    static const locale_t tables = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return tables;
}

char32_t lowerNonAscii(char32_t code) {
    const locale_t tables = unicodeCaseTables();
    if (tables == locale_t{}) return code;
    const auto lower = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(code), tables));
    return lower <= 0x10FFFF ? lower : code;
}

}  // namespace

std::string lowerKey(std::string_view text) {
    std::string lower;
    lower.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            lower += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte);
            ++pos;
            continue;
        }
        const utf8::Char c = utf8::decode(text, pos);
        if (c.length == 0) {
            lower += static_cast<char>(byte);
            ++pos;
            continue;
        }
        utf8::append(lower, lowerNonAscii(c.code));
        pos += c.length;
    }
    return lower;
}

}  // namespace settings
