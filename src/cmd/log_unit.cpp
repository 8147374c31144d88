// The `logUnit` group: its commands as data; the shared pipeline does the rest.

#include "cmd/groups.h"
#include "cmd/pipeline.h"
#include "orla/open_api.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cmd {

// The group's own command; the objects after it are its children, tied to names and flags through
// the table further down. An object without a table entry would not be registered by
// addLogUnitGroup.
cli::Command LogUnitCmd;

// Log unit management.
cli::Command createLogUnitCmd;
cli::Command updateLogUnitCmd;
cli::Command deleteLogUnitCmd;
cli::Command RenameLogUnitCmd;
cli::Command UpdateTtlCmd;
cli::Command UpdateLogUnitNoteCmd;

// Log unit lookups.
cli::Command listLogUnitCmd;
cli::Command pageLogUnitCmd;
cli::Command CountUnitCmd;
cli::Command GetUnitByCodeCmd;
cli::Command GetLogUnitTagsCmd;
cli::Command GetLogUnitNoteCmd;
cli::Command GetLogUnitOriginNameCmd;
cli::Command GetLogUnitAliasNameCmd;
cli::Command GetLogUnitTtlDaysCmd;
cli::Command QueryLogUnitAliasNamesCmd;
cli::Command QueryLogUnitOriginNamesCmd;
cli::Command CheckLogUnitExistCmd;

// Field indexes.
cli::Command GetIndexCmd;
cli::Command CreateIndexCmd;
cli::Command UpdateIndexCmd;
cli::Command DeleteIndexCmd;
cli::Command GetIndexCountCmd;

namespace {

using cli::FlagType;

// The shared declarations are copied into indexWriteFlags and the command table while the program
// starts. Objects of one source file are initialized from top to bottom, so these have to stay
// above both users.
const FlagDecl projectCodeFlag{"project_code", 'p', FlagType::Text, "", "project_code", true};
// unit_code and both unit_name declarations use the shorthand u. Shorthands are unique within a
// flag set, so with these declarations one command can take a unit code or a unit name, but not
// both.
const FlagDecl unitCodeFlag{"unit_code", 'u', FlagType::Text, "", "unit_code", true};
const FlagDecl requiredUnitNameFlag{"unit_name", 'u', FlagType::Text, "", "unit_name", true};
// Same flag as the one above without the required mark; listLogUnit and pageLogUnit read it
// through optionalText rather than text.
const FlagDecl optionalUnitNameFlag{"unit_name", 'u', FlagType::Text, "", "unit_name"};
// Left out, the flag yields -1, and createLogUnit and updateLogUnit hand that number on unchanged.
// The shorthand t is also that of fullTextIndex, so the two cannot share a command. updateTtl
// declares a separate flag, ttl_days.
const FlagDecl ttlDaysFlag{"ttlDays", 't', FlagType::Int64, "-1", "ttlDays"};
// Its shorthand d is also used by dataType, so these two cannot share a command either.
// updateLogUnitNote declares a required flag of the same name inline.
const FlagDecl optionalDescriptionFlag{"description", 'd', FlagType::Text, "", "description"};

// Own flags of both index writes.
const std::vector<FlagDecl> indexWriteFlags = {
    projectCodeFlag,
    unitCodeFlag,
    {"fullTextIndex", 't', FlagType::Bool, "true", "fullTextIndex,是否开启全文索引"},
    {"fieldName", 'f', FlagType::Text, "", "索引名称,可填多个值用‘,’隔开", true},
    {"dataType", 'd', FlagType::Text, "",
     "索引类型,可填多个值用‘,’隔开,只支持(double 和 text),应与索引名称一一对应", true},
};

constexpr std::string_view dataTypeMessage = "dataType must be double or text";
constexpr std::string_view lengthMessage =
    "list of fieldName and list of dataType must be same length";

// Splits at every ASCII comma; items keep their exact text and empty items stay.
orla::TextList splitAtCommas(std::string_view list) {
    // "a,,b" gives "a", "" and "b"; an empty list gives one empty item, so the result has at least
    // one item.
    orla::TextList items;
    for (std::size_t start = 0;;) {
        // When the list ends in a comma, start equals its length on the last round. That is still
        // a valid position: find reports npos and substr yields an empty view, so "a," gives "a"
        // and "".
        const std::size_t comma = list.find(',', start);
        // Without a further comma the count is npos minus start, a huge number that substr cuts
        // down to the rest of the text. For "id,msg" the rounds take substr(0, 2) and then
        // everything from 3.
        items.emplace_back(list.substr(start, comma - start));
        // The test follows the append so that the item after the last comma is kept.
        if (comma == std::string_view::npos) {
            return items;
        }
        start = comma + 1;
    }
}

// The two lists split to the same number of items exactly when they hold as many commas.
std::optional<std::string> checkSameLength(const Call& c) {
    // n commas make n + 1 items, so counting gives the answer without building the lists. This
    // holds as long as splitAtCommas keeps empty items; if it dropped them, "a," and "text,text"
    // would pass here and then split to one and two items.
    const auto commas = [](const std::string& list) { return std::ranges::count(list, ','); };
    // fieldName "id,msg" with dataType "text" has one comma against none and is refused. Two empty
    // values have none each and pass.
    if (commas(c.text("fieldName")) != commas(c.text("dataType"))) {
        return std::string(lengthMessage);
    }
    // An empty optional means the check passed; a text is the reason for refusal.
    return std::nullopt;
}

// Data types are tested first, byte for byte, then the lengths.
std::optional<std::string> checkCreateIndex(const Call& c) {
    // Blanks and case count: "text, double" fails on " double", and so does "Text". An empty
    // dataType also fails, because it splits to one empty item that matches neither word.
    const auto known = [](const std::string& type) { return type == "double" || type == "text"; };
    // The order of the tests decides the message: fieldName "a" with dataType "text,int" breaks
    // both rules and is answered with the data type message.
    if (!std::ranges::all_of(splitAtCommas(c.text("dataType")), known)) {
        return std::string(dataTypeMessage);
    }
    return checkSameLength(c);
}

// The call of an index write: both lists split at every comma.
using IndexWriteOperation = orla::Text (*)(const orla::Text&, const orla::Text&,
                                           const orla::Text&, const orla::Text&,
                                           const orla::Text&, bool, const orla::TextList&,
                                           const orla::TextList&, const orla::Text&);
// CreateIndex and UpdateIndex fit the same pointer type, so one adapter serves both; a service
// function with another parameter list would not compile here. The lambda captures the pointer by
// value because the parameter is gone once this function returns.
std::function<std::string(const Call&)> callIndexWrite(IndexWriteOperation operation) {
    return [operation](const Call& c) {
        // Field names come before data types, and the two lists have the same type, so a swap
        // would compile. Items with the same index belong together, which is why both checks
        // insist on equal lengths. The lists are passed on as typed: blanks around a comma stay
        // part of the items.
        return operation(c.ak(), c.sk(), c.endpoint(), c.text("project_code"),
                         c.text("unit_code"), c.boolean("fullTextIndex"),
                         splitAtCommas(c.text("fieldName")), splitAtCommas(c.text("dataType")),
                         c.regionId());
    };
}

// Of these entries, createIndex and updateIndex set a check. The first restricts the data types
// and the lengths, while the second compares the lengths alone and leaves the type names as typed.
// Flag names used in the calls must match a declared flag exactly; they are plain strings, so the
// compiler does not notice a misspelling.
const std::vector<ApiCommand> commands = {
    // Log unit management.
    {.command = &createLogUnitCmd,
     .name = "createLogUnit",
     .shortText = "Create a new log unit",
     .exampleHead = "ravix logUnit createLogUnit --project_code=<string> --unit_name=<string> "
                    "[--ttlDays=<int> --description=<string>]",
     .flags = {projectCodeFlag, requiredUnitNameFlag, ttlDaysFlag, optionalDescriptionFlag},
     .call = [](const Call& c) {
         return orla::CreateLogUnit(c.ak(), c.sk(), c.endpoint(), c.text("project_code"),
                                    c.text("unit_name"), c.integer("ttlDays"),
                                    c.optionalText("description"), c.regionId());
     }},
    {.command = &updateLogUnitCmd,
     .name = "updateLogUnit",
     .shortText = "update a new log unit",
     .exampleHead = "ravix logUnit updateLogUnit --project_code=<string> --unit_code=<string> "
                    "[--ttlDays=<int> --description=<string>]",
     .flags = {projectCodeFlag, unitCodeFlag, ttlDaysFlag, optionalDescriptionFlag},
     .call = [](const Call& c) {
         // Takes unit_code in the position where CreateLogUnit takes unit_name; both are text, so
         // copying one call to the other needs care.
         return orla::UpdateLogUnit(c.ak(), c.sk(), c.endpoint(), c.text("project_code"),
                                    c.text("unit_code"), c.integer("ttlDays"),
                                    c.optionalText("description"), c.regionId());
     }},
    {.command = &deleteLogUnitCmd,
     .name = "deleteLogUnit",
     .shortText = "Delete a new log unit",
     .exampleHead =
         "ravix logUnit deleteLogUnit --project_code=<string> --unit_code=<string>",
     .flags = {projectCodeFlag, unitCodeFlag},
     .call = callWithTexts("project_code", "unit_code", orla::DeleteLogUnit)},
    {.command = &RenameLogUnitCmd,
     .name = "renameLogUnit",
     .shortText = "Rename the alias of a specified log unit",
     .exampleHead = "ravix logUnit renameLogUnit --unit_code=<string> --alias_name=<string>",
     .flags = {unitCodeFlag,
               {"alias_name", 'n', FlagType::Text, "", "alias_name", true}},
     .call = callWithTexts("unit_code", "alias_name", orla::RenameLogUnit)},
    {.command = &UpdateTtlCmd,
     .name = "updateTtl",
     .shortText = "Update TTL for a specified log unit",
     .exampleHead = "ravix logUnit updateTtl --unit_code=<string> --ttl_days=<int>",
     .flags = {unitCodeFlag,
               {"ttl_days", 't', FlagType::Int64, "7", "ttl_days", true}},
     .call = [](const Call& c) {
         // Reads ttl_days, not the ttlDays of createLogUnit and updateLogUnit. Its default "7"
         // belongs to a flag marked required.
         return orla::UpdateTtl(c.ak(), c.sk(), c.endpoint(), c.text("unit_code"),
                                c.integer("ttl_days"), c.regionId());
     }},
    {.command = &UpdateLogUnitNoteCmd,
     .name = "updateLogUnitNote",
     .shortText = "Update the description of a specified log unit",
     .exampleHead =
         "ravix logUnit updateLogUnitNote --unit_code=<string> --description=<string>",
     .flags = {unitCodeFlag,
               {"description", 'd', FlagType::Text, "", "description", true}},
     .call = callWithTexts("unit_code", "description", orla::UpdateLogUnitDescription)},

    // Log unit lookups.
    {.command = &listLogUnitCmd,
     .name = "listLogUnit",
     .shortText = "List log unit all or by unitName",
     .exampleHead = "ravix logUnit listLogUnit --project_code=<string> [--unit_name=<string>]",
     .flags = {projectCodeFlag, optionalUnitNameFlag},
     .call = [](const Call& c) {
         return orla::ListLogUnit(c.ak(), c.sk(), c.endpoint(), c.text("project_code"),
                                  c.optionalText("unit_name"), c.regionId());
     }},
    {.command = &pageLogUnitCmd,
     .name = "pageLogUnit",
     .shortText = "Search log unit by page",
     .exampleHead = "ravix logUnit pageLogUnit --project_code=<string> [--unit_name=<string> "
                    "--page_num=<int> --page_size=<int>]",
     .flags = {projectCodeFlag,
               optionalUnitNameFlag,
               {"page_num", 'n', FlagType::Int64, "-1", "page_num"},
               {"page_size", 'z', FlagType::Int64, "-1", "page_size"}},
     .call = [](const Call& c) {
         // page_num goes before page_size, the reverse of ListTaskDownload in the dataDownload
         // group. A page number without a size, such as --page_num=2, passes 2 and -1.
         return orla::PageLogUnit(c.ak(), c.sk(), c.endpoint(), c.text("project_code"),
                                  c.optionalText("unit_name"), c.integer("page_num"),
                                  c.integer("page_size"), c.regionId());
     }},
    {.command = &CountUnitCmd,
     .name = "countUnit",
     .shortText = "Get the count of log units",
     .exampleHead = "ravix logUnit countUnit --project_code=<string>",
     .flags = {projectCodeFlag},
     .call = callWithText("project_code", orla::CountUnit)},
    {.command = &GetUnitByCodeCmd,
     .name = "getUnitByCode",
     .shortText = "Get log unit information by unit code",
     .exampleHead = "ravix logUnit getUnitByCode --unit_code=<string>",
     .flags = {unitCodeFlag},
     .call = callWithText("unit_code", orla::GetUnitByCode)},
    {.command = &GetLogUnitTagsCmd,
     .name = "getLogUnitTags",
     .shortText = "Get tags for a specified log unit by unit code",
     .exampleHead = "ravix logUnit getLogUnitTags --unit_code=<string>",
     .flags = {unitCodeFlag},
     .call = callWithText("unit_code", orla::GetLogUnitTags)},
    {.command = &GetLogUnitNoteCmd,
     .name = "getLogUnitNote",
     .shortText = "Get the note (description) of a specified log unit by unit code",
     .exampleHead = "ravix logUnit getLogUnitNote --unit_code=<string>",
     .flags = {unitCodeFlag},
     .call = callWithText("unit_code", orla::GetLogUnitNote)},
    {.command = &GetLogUnitOriginNameCmd,
     .name = "getLogUnitOriginName",
     .shortText = "Get the original name of a specified log unit by unit code",
     .exampleHead = "ravix logUnit getLogUnitOriginName --unit_code=<string>",
     .flags = {unitCodeFlag},
     .call = callWithText("unit_code", orla::GetLogUnitOriginName)},
    {.command = &GetLogUnitAliasNameCmd,
     .name = "getLogUnitAliasName",
     .shortText = "Get the alias name of a specified log unit by unit code",
     .exampleHead = "ravix logUnit getLogUnitAliasName --unit_code=<string>",
     .flags = {unitCodeFlag},
     .call = callWithText("unit_code", orla::GetLogUnitAliasName)},
    {.command = &GetLogUnitTtlDaysCmd,
     .name = "getLogUnitTtlDays",
     .shortText = "Get the TTL days of a specified log unit",
     .exampleHead = "ravix logUnit getLogUnitTtlDays --unit_code=<string>",
     .flags = {unitCodeFlag},
     .call = callWithText("unit_code", orla::GetLogUnitTtlDays)},
    {.command = &QueryLogUnitAliasNamesCmd,
     .name = "queryLogUnitAliasNames",
     .shortText = "Query alias names of log units in a specified project",
     .exampleHead = "ravix logUnit queryLogUnitAliasNames --project_code=<string>",
     .flags = {projectCodeFlag},
     .call = callWithText("project_code", orla::QueryLogUnitAliasNames)},
    {.command = &QueryLogUnitOriginNamesCmd,
     .name = "queryLogUnitOriginNames",
     .shortText = "Query origin names of log units in a specified project",
     .exampleHead = "ravix logUnit queryLogUnitOriginNames --project_code=<string>",
     .flags = {projectCodeFlag},
     .call = callWithText("project_code", orla::QueryLogUnitOriginNames)},
    {.command = &CheckLogUnitExistCmd,
     .name = "checkLogUnitExist",
     .shortText = "Check if a specified log unit exists",
     .exampleHead = "ravix logUnit checkLogUnitExist --unit_name=<string>",
     .flags = {requiredUnitNameFlag},
     .call = callWithText("unit_name", orla::CheckLogUnitExist)},

    // Field indexes.
    {.command = &GetIndexCmd,
     .name = "getIndex",
     .shortText = "Query index information for a specified log unit",
     .exampleHead = "ravix logUnit getIndex --project_code=<string> --unit_code=<string>",
     .flags = {projectCodeFlag, unitCodeFlag},
     .call = callWithTexts("project_code", "unit_code", orla::GetIndex)},
    {.command = &CreateIndexCmd,
     .name = "createIndex",
     .shortText = "Create index information for a specified log unit",
     .exampleHead = "ravix logUnit createIndex --project_code=<string> --unit_code=<string> "
                    "--fieldName=<string,string,...> --dataType=<string,string,...> "
                    "[--fullTextIndex=<bool>]",
     .flags = indexWriteFlags,
     .check = checkCreateIndex,
     .call = callIndexWrite(orla::CreateIndex)},
    {.command = &UpdateIndexCmd,
     .name = "updateIndex",
     .shortText = "Update index information for a specified log unit",
     .exampleHead = "ravix logUnit updateIndex --project_code=<string> --unit_code=<string> "
                    "--fieldName=<string,string,...> --dataType=<string,string,...> "
                    "[--fullTextIndex=<bool>]",
     .flags = indexWriteFlags,
     .check = checkSameLength,
     .call = callIndexWrite(orla::UpdateIndex)},
    {.command = &DeleteIndexCmd,
     .name = "deleteIndex",
     .shortText = "Delete index for a specified log unit",
     .exampleHead = "ravix logUnit deleteIndex --project_code=<string> --unit_code=<string>",
     .flags = {projectCodeFlag, unitCodeFlag},
     .call = callWithTexts("project_code", "unit_code", orla::DeleteIndex)},
    {.command = &GetIndexCountCmd,
     .name = "getIndexCount",
     .shortText = "Get index count for a specified log unit by unit code",
     .exampleHead = "ravix logUnit getIndexCount --unit_code=<string>",
     .flags = {unitCodeFlag},
     .call = callWithText("unit_code", orla::GetIndexCount)},
};

}  // namespace

// Hands LogUnitCmd and the table to the shared set-up. It relies on the table being filled, so it
// belongs after static initialization, for example in a call chain from main.
void addLogUnitGroup(cli::Command& root) {
    addApiGroup(root, LogUnitCmd, "logUnit", "Varno Log LogUnit openApi", commands);
}

}  // namespace cmd
