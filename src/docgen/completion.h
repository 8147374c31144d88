#pragma once
// Shell completion files for ravix: bash, zsh and fish, from its command tree.
//
// Each file holds the tree as data (the commands, flags and value-less flags of every command
// path) and one walk that follows the dispatcher's rules over the words typed so far: command
// names after ravix and after a group, the flags of the command reached, `help` and its topics,
// and the section names of config.yaml in the working directory after --config.

#include <string>

#include "docgen/model.h"

namespace docgen {

std::string bashCompletion(const CommandDoc& root);
std::string zshCompletion(const CommandDoc& root);
std::string fishCompletion(const CommandDoc& root);

}  // namespace docgen
