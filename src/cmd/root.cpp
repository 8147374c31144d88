#include "cmd/root.h"

#include <iostream>
#include <vector>

#include "cmd/groups.h"

namespace cmd {

cli::Command rootCmd;

RunContext& runContextOf(const cli::Command& command) {
    return *std::any_cast<RunContext*>(command.context());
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

int Execute(RunContext& context, const std::vector<std::string>& args) {
    buildCommandTree();
    if (auto error = cli::dispatch(rootCmd, args, std::cout, std::cerr, &context)) {
        std::cout << *error << '\n';
        return 1;
    }
    return 0;
}

}  // namespace cmd
