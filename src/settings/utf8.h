#pragma once
// The lower case of settings keys.

#include <string>
#include <string_view>

namespace settings {

// A key in lower case: every letter, ASCII or not, by its Unicode lower-case mapping; bytes that
// are not UTF-8 stay as they are.
std::string lowerKey(std::string_view text);

}  // namespace settings
