// The `dataDownload` group: its commands as data; the shared pipeline does the rest.

#include "cmd/groups.h"
#include "cmd/pipeline.h"
#include "orla/open_api.h"

#include <vector>

namespace cmd {

cli::Command dataDownloadCmd;

namespace {

const std::vector<ApiCommand> commands = {
};

}  // namespace

void addDataDownloadGroup(cli::Command& root) {
    dataDownloadCmd.use = "dataDownload";
    dataDownloadCmd.shortText = "Varno Log Service Data Download openApi";
    attachApiCommands(dataDownloadCmd, commands);
    root.addCommand(dataDownloadCmd);
}

}  // namespace cmd
