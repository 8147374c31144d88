#pragma once
// Set-up of each child of the root, in registration order.

#include "cli/command.h"

namespace cmd {

void addConfigureCommand(cli::Command& root);
void addDataDownloadGroup(cli::Command& root);
void addInstanceGroup(cli::Command& root);
void addLogGroup(cli::Command& root);
void addLogUnitGroup(cli::Command& root);
void addProjectGroup(cli::Command& root);

// The connection-flag tail of every API command's example text.
inline constexpr std::string_view connectionExampleTail =
    "[--ak=<string> --sk=<string> --endpoint=<string> --region_id=<string> or --config=<string>]";

}  // namespace cmd
