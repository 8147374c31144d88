#include "orla/text.h"

#include <cstddef>

namespace orla {
namespace {

// Length in bytes of the Unicode white-space character that starts `text`, or 0 when there is none.
// The set is Unicode's White_Space property: ASCII \t \n \v \f \r and blank, U+0085, U+00A0,
// U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
std::size_t whiteSpaceLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    switch (byte(0)) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        return 1;
    case 0xC2:
        return text.size() >= 2 && (byte(1) == 0x85 || byte(1) == 0xA0) ? 2 : 0;
    case 0xE1:
        return text.size() >= 3 && byte(1) == 0x9A && byte(2) == 0x80 ? 3 : 0;
    case 0xE2:
        if (text.size() < 3) {
            return 0;
        }
        if (byte(1) == 0x80) {
            const unsigned char last = byte(2);
            const bool space = (last >= 0x80 && last <= 0x8A) || last == 0xA8 || last == 0xA9 ||
                               last == 0xAF;
            return space ? 3 : 0;
        }
        return byte(1) == 0x81 && byte(2) == 0x9F ? 3 : 0;
    case 0xE3:
        return text.size() >= 3 && byte(1) == 0x80 && byte(2) == 0x80 ? 3 : 0;
    default:
        return 0;
    }
}

}  // namespace

bool isBlank(std::string_view text) {
    while (!text.empty()) {
        const std::size_t length = whiteSpaceLength(text);
        if (length == 0) {
            return false;
        }
        text.remove_prefix(length);
    }
    return true;
}

}  // namespace orla
