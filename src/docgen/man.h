#pragma once
// Manual pages in roff (man macros), plain ASCII: every other character is written as an escape.

#include <string>
#include <string_view>

#include "docgen/model.h"

namespace docgen {

// Where the pages point readers for more, and the version in their footers.
struct PageContext {
    std::string version;
    std::string docDir;  // where README.md and the references are installed
};

// ravix(1): the program, its groups, its own commands (configure, help), files and exit status.
std::string ravixPage(const CommandDoc& root, const PageContext& context);
// ravix-<group>(1): every command of one group with its usage, flags and example.
std::string groupPage(const CommandDoc& root, const CommandDoc& group, const PageContext& context);
// ravix-local(1), from its help text.
std::string localPage(const LocalDoc& local, const PageContext& context);

// Text as roff input: backslashes and hyphens escaped, other characters than ASCII as \[uXXXX],
// and a leading dot or quote kept from reading as a request.
std::string roffText(std::string_view text);

}  // namespace docgen
