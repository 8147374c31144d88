#pragma once
// The two programs the generated files describe, taken from their own code.

#include <string_view>

#include "cli/command.h"

namespace docgen {

// Builds ravix's command tree as the program builds it and returns its root: the one place
// that knows how the tree is put together.
cli::Command& ravixRoot();

// ravix-local's help text: its usage line and its table of flags.
std::string_view localHelpText();

}  // namespace docgen
