// The `log` group: its commands as data; the shared pipeline does the rest.

#include "cmd/groups.h"
#include "cmd/pipeline.h"
#include "orla/open_api.h"

#include <vector>

namespace cmd {

cli::Command logCmd;
cli::Command getLogsCmd;

namespace {

using cli::FlagType;

// Here r is the shorthand of cursor and reverse takes v, whereas dataDownload create gives r to
// reverse. The two time flags carry a default of "0" but are marked required.
const std::vector<ApiCommand> commands = {
    {.command = &getLogsCmd,
     .name = "getLogs",
     .shortText = "Get logs from log service",
     .exampleHead = "ravix log getLogs --project_code=<string> --unit_code=<string> "
                    "--start_time=<int64> --end_time=<int64> [--query=<string> --reverse=<bool> "
                    "--searchType=<string> --limit=<int> --cursor=<string>]",
     .flags = {{"project_code", 'p', FlagType::Text, "", "project_code", true},
               {"unit_code", 'u', FlagType::Text, "", "unit_code", true},
               {"start_time", 't', FlagType::Int64, "0", "start_time", true},
               {"end_time", 'd', FlagType::Int64, "0", "end_time", true},
               {"query", 'q', FlagType::Text, "", "query"},
               {"reverse", 'v', FlagType::Bool, "false", "reverse"},
               {"searchType", 'y', FlagType::Text, "forward", "searchType"},
               {"limit", 'l', FlagType::Int64, "100", "limit"},
               {"cursor", 'r', FlagType::Text, "", "cursor"}},
     .call = [](const Call& c) {
         // With just the four required flags given, the call passes an empty query, false,
         // "forward", 100 and an empty cursor. Arguments go by position; start_time and end_time
         // are both integers, so a swap would compile.
         return orla::GetLogs(c.ak(), c.sk(), c.endpoint(), c.text("project_code"),
                              c.text("unit_code"), c.integer("start_time"), c.integer("end_time"),
                              c.text("query"), c.boolean("reverse"), c.text("searchType"),
                              c.integer("limit"), c.text("cursor"), c.regionId());
     }},
};

}  // namespace

void addLogGroup(cli::Command& root) {
    // logCmd stands for the group and getLogs is its one command; a further command needs its own
    // object above and an entry in the table.
    addApiGroup(root, logCmd, "log", "Varno Log Service OpenApi", commands);
}

}  // namespace cmd
