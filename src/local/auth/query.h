#pragma once
// The query of a request as it arrived: decoded pairs and the canonical form that was signed.

#include <string>
#include <string_view>

#include "expected/expected.h"
#include "orla/sign.h"

namespace local {

// The raw query of a request target: the text after the first "?", empty when there is none.
std::string_view rawQueryOf(std::string_view target);

// Splits a raw query at "&" and each piece at its first "=", decoding "+" and %XX in keys and
// values, pairs kept in arrival order. Error text for a broken %-escape.
ravix::Expected<orla::QueryPairs> decodeQuery(std::string_view rawQuery);

}  // namespace local
