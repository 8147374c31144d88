#pragma once
// Tokens the stand-in signs with its own secret and later checks: the cursor of a search's next
// page and the signature of a download link. Both compare in constant time.

#include <cstdint>
#include <string>
#include <string_view>

#include "expected/expected.h"

namespace local {

// Where a search's next page begins: the arrival it is pinned to and the last record key returned.
struct CursorState {
    std::int64_t snapshot = 0;
    std::int64_t lastKey = 0;
};

// A fresh secret: 32 random bytes as hexadecimal text; empty when no randomness is available.
std::string newSecret();

// The opaque cursor text for `state`, bound to the search that `search` describes.
std::string makeCursor(std::string_view secret, std::string_view search, CursorState state);
// The state of a cursor made for the same search; error text when it is garbage, was altered, or
// continues another search.
ravix::Expected<CursorState> readCursor(std::string_view secret, std::string_view search, std::string_view cursor);

// The signature of a download link for a task until `expires` (seconds since 1970).
std::string linkSignature(std::string_view secret, std::string_view taskCode, std::int64_t expires);
// True when `signature` is the one linkSignature gives for these values.
bool linkSignatureMatches(std::string_view secret, std::string_view taskCode, std::int64_t expires,
                          std::string_view signature);

}  // namespace local
