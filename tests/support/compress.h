#pragma once
// Bodies compressed as a client or a peer would send them, for tests of decoding.

#include <string>
#include <string_view>

namespace testsupport {

// `text` deflated at the best compression, in a gzip wrapper (windowBits 15 + 16, the default) or
// a zlib one (15).
std::string compressed(std::string_view text, int windowBits = 15 + 16);

}  // namespace testsupport
