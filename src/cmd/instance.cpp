// The `instance` group: its commands as data; the shared pipeline does the rest.

#include "cmd/groups.h"
#include "cmd/pipeline.h"
#include "orla/open_api.h"

#include <vector>

namespace cmd {

cli::Command instanceCmd;

namespace {

const std::vector<ApiCommand> commands = {
};

}  // namespace

void addInstanceGroup(cli::Command& root) {
    instanceCmd.use = "instance";
    instanceCmd.shortText = "Varno Log Instance openApi";
    attachApiCommands(instanceCmd, commands);
    root.addCommand(instanceCmd);
}

}  // namespace cmd
