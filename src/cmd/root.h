#pragma once
// The command tree: the root command, its children and Execute.

#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "settings/store.h"

namespace cmd {

extern cli::Command rootCmd;

// The name of the configuration file, in the working directory.
inline constexpr const char* configFileName = "config.yaml";

// What one run carries from start-up to its command.
struct RunContext {
    std::string configPath = configFileName;
    settings::Store settings;                   // read from the file at start-up
    std::optional<std::string> configProblem;   // why the file could not be used, if so
};

// The context of the running dispatch. Only a handler, called from dispatchWith, may ask: at
// any other time there is none, and asking is a mistake in the program that ends the run.
RunContext& currentRunContext();

// Dispatches `args` on the tree below `root` (as cli::dispatch does, on the standard streams)
// with `context` as the handlers' currentRunContext(); nothing holds it once this returns.
std::optional<std::string> dispatchWith(RunContext& context, cli::Command& root,
                                        const std::vector<std::string>& args);

// Links every command of the program into the tree below rootCmd (once).
void buildCommandTree();

// Dispatches one command line (the words after the program name) with `context`; returns the
// exit status: 1 for a command line the framework refuses, else 0.
int Execute(RunContext& context, const std::vector<std::string>& args);

}  // namespace cmd
