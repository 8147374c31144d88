// The `logUnit` group: its commands as data; the shared pipeline does the rest.

#include "cmd/groups.h"
#include "cmd/pipeline.h"
#include "orla/open_api.h"

#include <vector>

namespace cmd {

cli::Command LogUnitCmd;

namespace {

const std::vector<ApiCommand> commands = {
};

}  // namespace

void addLogUnitGroup(cli::Command& root) {
    LogUnitCmd.use = "logUnit";
    LogUnitCmd.shortText = "Varno Log LogUnit openApi";
    attachApiCommands(LogUnitCmd, commands);
    root.addCommand(LogUnitCmd);
}

}  // namespace cmd
