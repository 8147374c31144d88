// The `project` group: its commands as data; the shared pipeline does the rest.

#include "cmd/groups.h"
#include "cmd/pipeline.h"
#include "orla/open_api.h"

#include <vector>

namespace cmd {

// The table below stores the addresses of these objects, which get their names, texts and flags
// when addProjectGroup runs. projectCmd is the group itself and has no row. The order in which
// commands join the group comes from the table, not from here.
cli::Command projectCmd;
cli::Command createProjectCmd;
cli::Command deleteProjectCmd;
cli::Command updateProjectCmd;
cli::Command RenameProjectCmd;
// Unlike updateProject, this command requires --description, so its operation gets a plain text
// and never nullopt.
cli::Command UpdateProjectDescriptionCmd;
cli::Command listProjectCmd;
cli::Command GetCodeByNameCmd;
// Its row lists project_name first among the flags but passes project_code first to the operation.
// Both are texts, so swapping them would still compile and would send each value as the other.
cli::Command CheckProjectExistCmd;
cli::Command CountProjectCmd;
cli::Command GetProjectCmd;
cli::Command GetProjectDescriptionCmd;
cli::Command GetProjectByCodeCmd;
cli::Command QueryAliasNameCmd;
cli::Command QueryNameByCodeCmd;
// Shares its name with the operation orla::PageProject, so the row needs the orla:: prefix to call
// the function and not name this object.
cli::Command PageProject;

namespace {

using cli::FlagType;

// The `project_code` flag as most commands of the group declare it.
FlagDecl projectCodeFlag() {
    // The values follow FlagDecl's member order: name, shorthand, type, default, usage, required.
    // Rows that give 'p' to another flag, such as page_num or project_code_list, do not use this
    // helper, which keeps the shorthand unique within a command.
    return {"project_code", 'p', FlagType::Text, "", "project_code", true};
}

// The optional `description` flag of createProject and updateProject.
FlagDecl descriptionFlag(bool required = false) {
    // A row that leaves this flag optional reads it with optionalText, so an omitted description
    // stays distinct from an empty one.
    return {"description", 'd', FlagType::Text, "", "log project description", required};
}

// Handlers keep references to these rows, so the vector has static lifetime and is const, which
// rules out a reallocation. Designated initializers must follow the member order of ApiCommand,
// and members left out take their defaults. No row here sets check or logCommandLine, so each
// command goes straight from validation to the audit log and then its operation. A flag name in a
// call must match one in the same row's flags, or reading it aborts the run.
const std::vector<ApiCommand> commands = {
    // Management.
    {.command = &createProjectCmd,
     .name = "createProject",
     .shortText = "Create a new log project",
     .exampleHead = "ravix project createProject --project_name=<string> [--description=<string>]",
     .flags = {{"project_name", 'n', FlagType::Text, "", "Name of the project to create", true},
               descriptionFlag()},
     .call = [](const Call& c) {
         // A lambda is needed because callWithTexts would turn an omitted description into an
         // empty text. With --project_name=web alone the operation gets "web" and nullopt; adding
         // --description= makes the second an empty string.
         return orla::CreateProject(c.ak(), c.sk(), c.endpoint(), c.text("project_name"),
                                    c.optionalText("description"), c.regionId());
     }},
    {.command = &deleteProjectCmd,
     .name = "deleteProject",
     .shortText = "Delete log project",
     .exampleHead = "ravix project deleteProject --project_code=<string>",
     .flags = {projectCodeFlag()},
     .call = callWithText("project_code", orla::DeleteProject)},
    {.command = &updateProjectCmd,
     .name = "updateProject",
     .shortText = "Update log project description",
     .exampleHead = "ravix project updateProject --project_code=<string> --description=<string>",
     .flags = {projectCodeFlag(), descriptionFlag()},
     .call = [](const Call& c) {
         return orla::UpdateProject(c.ak(), c.sk(), c.endpoint(), c.text("project_code"),
                                    c.optionalText("description"), c.regionId());
     }},
    {.command = &RenameProjectCmd,
     .name = "renameProject",
     .shortText = "Rename a log project by project code",
     .exampleHead = "ravix project renameProject --project_code=<string> --alias_name=<string>",
     .flags = {projectCodeFlag(), {"alias_name", 'n', FlagType::Text, "", "alias_name", true}},
     .call = callWithTexts("project_code", "alias_name", orla::RenameProject)},
    {.command = &UpdateProjectDescriptionCmd,
     .name = "updateProjectDescription",
     .shortText = "Update a log project's description by project code",
     .exampleHead = "ravix project updateProjectDescription --project_code=<string> "
                    "--description=<string>",
     .flags = {projectCodeFlag(), descriptionFlag(true)},
     .call = callWithTexts("project_code", "description", orla::UpdateProjectDescription)},

    // Lookups.
    {.command = &listProjectCmd,
     .name = "listProject",
     .shortText = "List log project all or by project name",
     .exampleHead = "ravix project listProject [--project_name=<string>]",
     .flags = {{"project_name", 'n', FlagType::Text, "", "project_name"}},
     .call = [](const Call& c) {
         // Without --project_name the operation gets nullopt and not an empty name, so it can tell
         // a listing of all projects from a filter.
         return orla::ListProject(c.ak(), c.sk(), c.endpoint(), c.optionalText("project_name"),
                                  c.regionId());
     }},
    {.command = &GetCodeByNameCmd,
     .name = "getCodeByName",
     .shortText = "Get project code by project name",
     .exampleHead = "ravix project getCodeByName --project_name=<string>",
     .flags = {{"project_name", 'n', FlagType::Text, "", "get project_code by project_name",
                true}},
     .call = callWithText("project_name", orla::GetCodeByName)},
    {.command = &CheckProjectExistCmd,
     .name = "checkProjectExist",
     .shortText = "Check log project exist by project name and project code",
     .exampleHead =
         "ravix project checkProjectExist --project_name=<string> --project_code=<string>",
     .flags = {{"project_name", 'n', FlagType::Text, "", "project_name", true},
               projectCodeFlag()},
     .call = callWithTexts("project_code", "project_name", orla::CheckProjectExist)},
    {.command = &CountProjectCmd,
     .name = "countProject",
     .shortText = "Count the number of log projects",
     .exampleHead = "ravix project countProject",
     .call = callWithNothing(orla::CountProject)},
    {.command = &GetProjectCmd,
     .name = "getProject",
     .shortText = "Get log project details by project code",
     .exampleHead = "ravix project getProject --project_code=<string>",
     .flags = {projectCodeFlag()},
     .call = callWithText("project_code", orla::GetProject)},
    {.command = &GetProjectDescriptionCmd,
     .name = "getProjectDescription",
     .shortText = "Get a log project's description by project code",
     .exampleHead = "ravix project getProjectDescription --project_code=<string>",
     .flags = {projectCodeFlag()},
     .call = callWithText("project_code", orla::GetProjectDescription)},
    {.command = &GetProjectByCodeCmd,
     .name = "getProjectByCode",
     .shortText = "Get log project introduction by project code",
     .exampleHead = "ravix project getProjectByCode --project_code=<string>",
     .flags = {projectCodeFlag()},
     .call = callWithText("project_code", orla::GetProjectByCode)},
    {.command = &QueryAliasNameCmd,
     .name = "queryAliasName",
     .shortText = "Query project alias names by original project names",
     .exampleHead = "ravix project queryAliasName --project_name_list=<string>",
     .flags = {{"project_name_list", 'n', FlagType::Text, "", "project_name_list", true}},
     .call = callWithText("project_name_list", orla::QueryAliasName)},
    {.command = &QueryNameByCodeCmd,
     .name = "queryNameByCode",
     .shortText = "Query original project names by project codes",
     .exampleHead = "ravix project queryNameByCode --project_code_list=<string>",
     .flags = {{"project_code_list", 'p', FlagType::Text, "", "project_code_list", true}},
     .call = callWithText("project_code_list", orla::QueryNameByCode)},
    {.command = &PageProject,
     .name = "pageProject",
     .shortText = "Search log project by page",
     .exampleHead = "ravix project pageProject --page_num=<int> --page_size=<int> "
                    "[--project_name=<string> ]",
     .flags = {{"project_name", 'n', FlagType::Text, "", "project_name"},
               {"page_num", 'p', FlagType::Int64, "1", "page_num", true},
               {"page_size", 'z', FlagType::Int64, "10", "page_size", true}},
     .call = [](const Call& c) {
         // Both numbers are read with integer(), which matches their Int64 declaration; text()
         // would abort. With --page_num=2 --page_size=20 and no name, the operation gets nullopt,
         // 2 and 20, in that order.
         return orla::PageProject(c.ak(), c.sk(), c.endpoint(), c.optionalText("project_name"),
                                  c.integer("page_num"), c.integer("page_size"), c.regionId());
     }},
};

}  // namespace

// Meant to run once: a second call would define the flags and add the commands again on the same
// objects. buildCommandTree guards against that.
void addProjectGroup(cli::Command& root) {
    addApiGroup(root, projectCmd, "project", "Varno Log projects openApi", commands);
}

}  // namespace cmd
