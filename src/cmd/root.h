#pragma once
// The command tree: the root command, its children and Execute.

#include <optional>
#include <string>

#include "cli/command.h"
#include "settings/store.h"

namespace cmd {

extern cli::Command rootCmd;

// The settings tree read from "config.yaml" at start-up; lives for the whole run.
settings::Store& settingsTree();
// Why "config.yaml" could not be used at start-up (unreadable or not valid YAML), if so.
std::optional<std::string>& configProblem();

// The name of the configuration file, in the working directory.
inline constexpr const char* configFileName = "config.yaml";

// Links every command of the program into the tree below rootCmd (once).
void buildCommandTree();

// Dispatches the process's command line; a refused command line ends the process with status 1.
void Execute(int argc, char** argv);

}  // namespace cmd
