// The `log` group: its commands as data; the shared pipeline does the rest.

#include "cmd/groups.h"
#include "cmd/pipeline.h"
#include "orla/open_api.h"

#include <vector>

namespace cmd {

cli::Command logCmd;

namespace {

const std::vector<ApiCommand> commands = {
};

}  // namespace

void addLogGroup(cli::Command& root) {
    logCmd.use = "log";
    logCmd.shortText = "Varno Log Service OpenApi";
    attachApiCommands(logCmd, commands);
    root.addCommand(logCmd);
}

}  // namespace cmd
