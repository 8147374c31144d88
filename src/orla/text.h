#pragma once
// Small text rules shared by the operations.

#include <string_view>

namespace orla {

// True when `text` is empty or holds only Unicode white space (an invalid UTF-8 byte is not blank).
bool isBlank(std::string_view text);

}  // namespace orla
