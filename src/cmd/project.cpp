// The `project` group: its commands as data; the shared pipeline does the rest.

#include "cmd/groups.h"
#include "cmd/pipeline.h"
#include "orla/open_api.h"

#include <vector>

namespace cmd {

cli::Command projectCmd;

namespace {

const std::vector<ApiCommand> commands = {
};

}  // namespace

void addProjectGroup(cli::Command& root) {
    projectCmd.use = "project";
    projectCmd.shortText = "Varno Log projects openApi";
    attachApiCommands(projectCmd, commands);
    root.addCommand(projectCmd);
}

}  // namespace cmd
