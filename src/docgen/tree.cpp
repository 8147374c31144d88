/*
 * Builds the command tree before handing out its root, and passes the local help text on.
 */
#include "docgen/tree.h"

#include "cmd/root.h"
#include "local/usage.h"

namespace docgen {

cli::Command& ravixRoot() {
    cmd::buildCommandTree();
    return cmd::rootCmd;
}

std::string_view localHelpText() { return local::usageText; }

}  // namespace docgen
