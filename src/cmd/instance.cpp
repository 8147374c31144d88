// The `instance` group: its commands as data; the shared pipeline does the rest.

#include "cmd/groups.h"
#include "cmd/pipeline.h"
#include "orla/open_api.h"

#include <vector>

namespace cmd {

cli::Command instanceCmd;
cli::Command OrderLogInstanceCmd;
cli::Command GetInstanceInfoCmd;
cli::Command GetInstanceStatusCmd;

namespace {

const std::vector<ApiCommand> commands = {
    {.command = &OrderLogInstanceCmd,
     .name = "orderLogInstance",
     .shortText = "Order cloud log service instance",
     .exampleHead = "ravix instance orderLogInstance",
     .call = callWithNothing(orla::OrderLogInstance),
     // Only the transport's URL and reply lines reach the audit log for this command.
     .logCommandLine = false},
    {.command = &GetInstanceInfoCmd,
     .name = "getInstanceInfo",
     .shortText = "Get instance information under tenant resource pool",
     .exampleHead = "ravix instance getInstanceInfo",
     .call = callWithNothing(orla::GetInstanceInfo)},
    {.command = &GetInstanceStatusCmd,
     .name = "getInstanceStatus",
     .shortText = "Get instance status",
     .exampleHead = "ravix instance getInstanceStatus",
     .call = callWithNothing(orla::GetInstanceStatus)},
};

}  // namespace

void addInstanceGroup(cli::Command& root) {
    addApiGroup(root, instanceCmd, "instance", "Varno Log Instance openApi", commands);
}

}  // namespace cmd
