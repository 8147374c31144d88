#pragma once
// How plain YAML scalars are read as values, and which texts must not be written plain.

#include <string_view>

#include "settings/store.h"

namespace settings {

// The value of a plain (unquoted) scalar: null, boolean, integer and float words become
// non-text values, everything else stays text.
Node::Scalar resolvePlain(std::string_view plain);

// True when a plain scalar with this text would be read back as something other than text
// by this program or by a YAML 1.1 reader (numbers, dates, null, booleans, yes/no/on/off...).
bool plainReadsAsNonText(std::string_view text);

}  // namespace settings
