#pragma once
// JSON text parsed without exceptions: a malformed body is an ordinary outcome of a request.

#include <cstddef>
#include <string>
#include <string_view>

#include "local/core/failure.h"

namespace local {

// Where and why a text is not JSON.
struct JsonError {
    std::string message;  // the parser's own description
    std::size_t byte = 0; // the position it stopped at, counted from 1
};

// The value of a JSON text, or where and why it is not one.
ravix::Expected<Json, JsonError> parseJsonText(std::string_view text);

}  // namespace local
