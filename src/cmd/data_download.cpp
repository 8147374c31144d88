// The `dataDownload` group: its commands as data; the shared pipeline does the rest.

#include "cmd/groups.h"
#include "cmd/pipeline.h"
#include "orla/open_api.h"

#include <vector>

namespace cmd {

// These objects have external linkage, so their names must differ from those of the other groups
// in namespace cmd. The table below holds their addresses.
cli::Command dataDownloadCmd;
cli::Command CreateDownloadCmd;
cli::Command DeleteDownloadCmd;
cli::Command GetSignUrlDownloadCmd;
cli::Command ListTaskDownloadCmd;
cli::Command QueryDownloadCmd;

namespace {

using cli::FlagType;

// The one flag of delete, getSignUrl and query.
FlagDecl taskCodeFlag() {
    // The closing true marks the flag as required, and the empty text before the usage is its
    // default. Building the declaration in a function keeps it independent of the initialization
    // order of namespace-scope objects.
    return {"task_code", 't', FlagType::Text, "", "task_code", true};
}

// Defaults are written as text for integers and booleans too, so log_num starts from "500".
// Shorthands must differ within one command: create gives f to from, so format takes m, while t
// can serve both to and task_code because these belong to different commands.
const std::vector<ApiCommand> commands = {
    {.command = &CreateDownloadCmd,
     .name = "create",
     .shortText = "Create download task",
     .exampleHead = "ravix dataDownload create --unit_code=<string> --from=<int64> --to=<int64> "
                    "--log_num=<int> [--query=<string> --format=<string> --reverse=<bool>]",
     .flags = {{"unit_code", 'u', FlagType::Text, "", "unit_code", true},
               {"from", 'f', FlagType::Int64, "0", "from time [s]", true},
               {"to", 't', FlagType::Int64, "0", "to time [s]", true},
               {"log_num", 'l', FlagType::Int64, "500", "number of downloaded logs"},
               {"query", 'q', FlagType::Text, "", "query statement"},
               {"format", 'm', FlagType::Text, "json", "data type"},
               {"reverse", 'r', FlagType::Bool, "false", " sort reverse"}},
     .call = [](const Call& c) {
         // Arguments go by position, and from, to and log_num are neighbouring integers, so the
         // compiler would accept them in a wrong order.
         return orla::CreateDownload(c.ak(), c.sk(), c.endpoint(), c.text("unit_code"),
                                     c.integer("from"), c.integer("to"), c.integer("log_num"),
                                     c.text("query"), c.text("format"), c.boolean("reverse"),
                                     c.regionId());
     }},
    {.command = &DeleteDownloadCmd,
     .name = "delete",
     .shortText = "Delete download task",
     .exampleHead = "ravix dataDownload delete --task_code=<string>",
     .flags = {taskCodeFlag()},
     .call = callWithText("task_code", orla::DeleteDownload)},
    {.command = &GetSignUrlDownloadCmd,
     .name = "getSignUrl",
     .shortText = "Get the download link for the specified download task",
     .exampleHead = "ravix dataDownload getSignUrl --task_code=<string>",
     .flags = {taskCodeFlag()},
     .call = callWithText("task_code", orla::GetSignUrlDownload),
     // Only the transport's URL and reply lines reach the audit log for this command.
     .logCommandLine = false},
    {.command = &ListTaskDownloadCmd,
     .name = "list",
     .shortText = "List download task",
     .exampleHead =
         "ravix dataDownload list --unit_code=<string> [--page_num=<int> --page_size=<int>]",
     .flags = {{"unit_code", 'u', FlagType::Text, "", "unit_code", true},
               {"page_num", 'n', FlagType::Int64, "1", "page_num"},
               {"page_size", 'z', FlagType::Int64, "10", "page_size"}},
     .call = [](const Call& c) {
         // page_size goes before page_num here, unlike the flag list above and the PageLogUnit
         // call of the logUnit group. Both are integers, so a swap would compile. For example,
         // --page_num=3 --page_size=20 is passed as 20, 3.
         return orla::ListTaskDownload(c.ak(), c.sk(), c.endpoint(), c.text("unit_code"),
                                       c.integer("page_size"), c.integer("page_num"),
                                       c.regionId());
     }},
    {.command = &QueryDownloadCmd,
     .name = "query",
     .shortText = "Get the download message for the specified download task.",
     .exampleHead = "ravix dataDownload query --task_code=<string>",
     .flags = {taskCodeFlag()},
     .call = callWithText("task_code", orla::QueryDownload)},
};

}  // namespace

void addDataDownloadGroup(cli::Command& root) {
    // The table is a namespace-scope object filled during start-up, so this must run after that,
    // not from another file's static initializer.
    addApiGroup(root, dataDownloadCmd, "dataDownload", "Varno Log Service Data Download openApi", commands);
}

}  // namespace cmd
