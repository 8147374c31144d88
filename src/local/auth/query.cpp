/*
 * Cuts the query out of a request target and turns it into decoded pairs. decodeQuery splits at
 * "&" and "=" first and decodes each side afterwards, so that an escaped %26 or %3D stays part of
 * a key or value. One broken escape refuses the whole query.
 */
#include "local/auth/query.h"

namespace local {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes one component; false when a "%" is not followed by two hexadecimal digits.
bool decodeComponent(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            // Both digits must lie inside the text: "%4" is refused (2 >= 2), while "%41" passes
            // (2 < 3) and gives 4 * 16 + 1 = 65, an "A".
            if (i + 2 >= text.size()) return false;
            int high = hexValue(text[i + 1]);
            int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0) return false;
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return true;
}

}  // namespace

std::string_view rawQueryOf(std::string_view target) {
    auto mark = target.find('?');
    return mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);
}

ravix::Expected<orla::QueryPairs> decodeQuery(std::string_view rawQuery) {
    orla::QueryPairs pairs;
    // Without this an empty query would give one pair of empty texts, as an empty piece between
    // two "&" does.
    if (rawQuery.empty()) return pairs;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = rawQuery.find('&', start);
        auto piece = rawQuery.substr(start, end - start);
        auto equals = piece.find('=');
        auto rawKey = piece.substr(0, equals);
        // A piece without "=" is a key with an empty value; "a=b=c" gives "a" and "b=c".
        auto rawValue = equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1);
        std::string key, value;
        if (!decodeComponent(rawKey, key) || !decodeComponent(rawValue, value)) {
            return "broken %-escape in the query piece \"" + std::string(piece) + "\"";
        }
        pairs.emplace_back(std::move(key), std::move(value));
        if (end == std::string_view::npos) return pairs;
        start = end + 1;
    }
}

}  // namespace local
