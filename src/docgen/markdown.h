#pragma once
// The command reference in Markdown (docs/commands.md), from ravix's command tree.

#include <string>

#include "docgen/model.h"

namespace docgen {

// Every group and command: usage, flags (type, default, required), global flags, example.
std::string commandReference(const CommandDoc& root);

}  // namespace docgen
