#include "cmd/root.h"

#include <cstdlib>
#include <iostream>
#include <vector>

#include "cmd/groups.h"

namespace cmd {

cli::Command rootCmd;

settings::Store& settingsTree() {
    static settings::Store store;
    return store;
}

std::optional<std::string>& configProblem() {
    static std::optional<std::string> problem;
    return problem;
}

void buildCommandTree() {
    static bool built = false;
    if (built) {
        return;
    }
    built = true;
    rootCmd.use = "ravix";
    rootCmd.shortText = "Varno Log CLI Tool";
    rootCmd.longText = "A CLI tool to interact with Varno Log Service.";
    addConfigureCommand(rootCmd);
    addDataDownloadGroup(rootCmd);
    addInstanceGroup(rootCmd);
    addLogGroup(rootCmd);
    addLogUnitGroup(rootCmd);
    addProjectGroup(rootCmd);
}

void Execute(int argc, char** argv) {
    buildCommandTree();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (auto error = cli::dispatch(rootCmd, args, std::cout, std::cerr)) {
        std::cout << *error << '\n';
        std::cout.flush();
        std::exit(1);
    }
}

}  // namespace cmd
