/*
 * Finds a header by walking the list in order and comparing names without regard to case; the
 * first match wins when a name repeats.
 */
#include "local/core/handler.h"

#include <algorithm>
#include <cctype>

namespace local {

std::string_view headerValue(const HeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        // The sizes must match first, as std::equal reads as many characters of `name` as `key`
        // has.
        if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            return value;
        }
    }
    return {};
}

}  // namespace local
