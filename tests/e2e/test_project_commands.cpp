// The `project` group end to end: every command against a recording server.

#include <gtest/gtest.h>

#include "e2e/command_case.h"
#include "support/process.h"
#include "support/recording_server.h"
#include "support/temp_dir.h"

namespace {

using e2e::CommandCase;
using e2e::Connection;
using e2e::RefusedCase;
using e2e::connected;
using e2e::frameworkRefusal;
using e2e::missingSettings;

// Every byte class a value must survive: separators of the query, JSON's special characters,
// a line break, non-ASCII and a byte that is not UTF-8.
const std::string awkward = "a&b=c\"<>\n\xE4\xB8\xAD\xFF";

const std::vector<CommandCase> managementRows = {
    {.name = "createProject_nameOnly",
     .args = {"project", "createProject", "--project_name=web"},
     .method = "POST", .path = "/v1/project/create",
     .body = R"({"projectName":"web"})",
     .logEntry = "morlen log createProject --ak=test-ak --endpoint={endpoint} "
                 "--project_name=web --region_id=region-1 --sk=******"},
    {.name = "createProject_emptyDescriptionIsSent",
     .args = {"project", "createProject", "-n", "web", "--description="},
     .method = "POST", .path = "/v1/project/create",
     .body = R"({"description":"","projectName":"web"})"},
    {.name = "createProject_descriptionEscaped",
     .args = {"project", "createProject", "-n", "web", "-d", "<&\""},
     .method = "POST", .path = "/v1/project/create",
     .body = R"({"description":"\u003c\u0026\"","projectName":"web"})"},
    {.name = "deleteProject",
     .args = {"project", "deleteProject", "-p", "P1"},
     .method = "POST", .path = "/v1/project/delete",
     .body = R"({"projectCode":"P1"})"},
    {.name = "updateProject_codeOnlyStillPrintsBody",
     .args = {"project", "updateProject", "--project_code=P1"},
     .method = "POST", .path = "/v1/project/update",
     .body = R"({"projectCode":"P1"})",
     .printed = "{\"projectCode\":\"P1\"}\n"},
    {.name = "updateProject_withDescription",
     .args = {"project", "updateProject", "-p", "P1", "-d", "new text"},
     .method = "POST", .path = "/v1/project/update",
     .body = R"({"description":"new text","projectCode":"P1"})",
     .printed = "{\"description\":\"new text\",\"projectCode\":\"P1\"}\n"},
    {.name = "renameProject_shorthandNIsAliasName",
     .args = {"project", "renameProject", "-p", "P1", "-n", "alias"},
     .method = "POST", .path = "/v1/project/renameProject",
     .body = R"({"aliasName":"alias","projectCode":"P1"})"},
    {.name = "renameProject_awkwardAliasCarriedIntact",
     .args = {"project", "renameProject", "-p", "P1", "--alias_name", awkward},
     .method = "POST", .path = "/v1/project/renameProject",
     .body = "{\"aliasName\":\"a\\u0026b=c\\\"\\u003c\\u003e\\n\xE4\xB8\xAD\\ufffd\","
             "\"projectCode\":\"P1\"}"},
    {.name = "updateProjectDescription_emptyDescription",
     .args = {"project", "updateProjectDescription", "-p", "P1", "--description="},
     .method = "POST", .path = "/v1/project/updateProjectDesc",
     .body = R"({"description":"","projectCode":"P1"})"},
};

// Query keys are expected in alphabetical order whatever the order of the flags: -n web -p P1
// gives projectCode=P1&projectName=web. A blank becomes + and a comma %2C, so "a, b,c" travels as
// the single value a%2C+b%2Cc, and \xFF stays %FF instead of being replaced as in a JSON body.
// listProject sends an empty name, but pageProject drops one that is empty or wholly blank; a name
// with other content goes out untrimmed. Integers are parsed first, so --page_size=-0x10 appears
// as -16 in both query and log.
const std::vector<CommandCase> lookupRows = {
    {.name = "listProject_withoutNameSendsNoQuery",
     .args = {"project", "listProject"},
     .method = "GET", .path = "/v1/project/list",
     .printed = "querys: \n",
     .logEntry = "morlen log listProject --ak=test-ak --endpoint={endpoint} "
                 "--region_id=region-1 --sk=******"},
    {.name = "listProject_emptyNameIsSent",
     .args = {"project", "listProject", "--project_name="},
     .method = "GET", .path = "/v1/project/list", .query = "projectName=",
     .printed = "querys: projectName=\n"},
    {.name = "listProject_nameWithBlank",
     .args = {"project", "listProject", "-n", "web logs"},
     .method = "GET", .path = "/v1/project/list", .query = "projectName=web+logs",
     .printed = "querys: projectName=web logs\n"},
    {.name = "getCodeByName",
     .args = {"project", "getCodeByName", "-n", "web"},
     .method = "GET", .path = "/v1/project/getCodeByName", .query = "projectName=web"},
    {.name = "checkProjectExist_codeBeforeName",
     .args = {"project", "checkProjectExist", "-n", "web", "-p", "P1"},
     .method = "GET", .path = "/v1/project/checkExist",
     .query = "projectCode=P1&projectName=web"},
    {.name = "countProject_positionalWordsIgnored",
     .args = {"project", "countProject", "extra", "words"},
     .method = "GET", .path = "/v1/project/count",
     .logEntry = "morlen log countProject --ak=test-ak --endpoint={endpoint} "
                 "--region_id=region-1 --sk=******"},
    {.name = "getProject_shorthandConnection",
     .args = {"project", "getProject", "-p", "P1"},
     .method = "GET", .path = "/v1/project/get", .query = "projectCode=P1",
     .connection = Connection::Shorthands,
     .logEntry = "morlen log getProject --ak=test-ak --endpoint={endpoint} "
                 "--project_code=P1 --region_id=region-1 --sk=******"},
    {.name = "getProject_awkwardCodeEscapedWhole",
     .args = {"project", "getProject", "--project_code", awkward},
     .method = "GET", .path = "/v1/project/get",
     .query = "projectCode=a%26b%3Dc%22%3C%3E%0A%E4%B8%AD%FF"},
    {.name = "getProjectDescription_fromConfigSection",
     .args = {"project", "getProjectDescription", "-p", "P1"},
     .method = "GET", .path = "/v1/project/getProjectDesc", .query = "projectCode=P1",
     .connection = Connection::ConfigSection,
     .logEntry = "morlen log getProjectDescription --config=e2e --project_code=P1"},
    {.name = "getProjectByCode",
     .args = {"project", "getProjectByCode", "-p", "P1"},
     .method = "GET", .path = "/v1/project/getByCode", .query = "projectCode=P1"},
    {.name = "queryAliasName_listIsOneValue",
     .args = {"project", "queryAliasName", "-n", "a, b,c"},
     .method = "GET", .path = "/v1/project/queryAliasName",
     .query = "projectNameList=a%2C+b%2Cc"},
    {.name = "queryNameByCode_listIsOneValue",
     .args = {"project", "queryNameByCode", "-p", "P1,P2"},
     .method = "GET", .path = "/v1/project/queryNameByCode",
     .query = "projectCodeList=P1%2CP2"},
    {.name = "pageProject_numberSortsBeforeSize",
     .args = {"project", "pageProject", "--page_size=10", "--page_num=1"},
     .method = "GET", .path = "/v1/project/page", .query = "pageNum=1&pageSize=10"},
    {.name = "pageProject_emptyNameLeftOut",
     .args = {"project", "pageProject", "-p", "2", "-z", "5", "--project_name="},
     .method = "GET", .path = "/v1/project/page", .query = "pageNum=2&pageSize=5"},
    {.name = "pageProject_unicodeBlankNameLeftOut",
     .args = {"project", "pageProject", "-p", "2", "-z", "5", "-n",
              " \t\v\f\r\n\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8"
              "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80"},
     .method = "GET", .path = "/v1/project/page", .query = "pageNum=2&pageSize=5"},
    {.name = "pageProject_nameSentUntrimmed",
     .args = {"project", "pageProject", "-p", "1", "-z", "10", "-n", "\xE3\x80\x80web "},
     .method = "GET", .path = "/v1/project/page",
     .query = "pageNum=1&pageSize=10&projectName=%E3%80%80web+"},
    {.name = "pageProject_zeroWidthSpaceIsNoBlank",
     .args = {"project", "pageProject", "-p", "1", "-z", "10", "-n", "\xE2\x80\x8B"},
     .method = "GET", .path = "/v1/project/page",
     .query = "pageNum=1&pageSize=10&projectName=%E2%80%8B"},
    {.name = "pageProject_invalidUtf8IsNoBlank",
     .args = {"project", "pageProject", "-p", "1", "-z", "10", "-n", " \xFF"},
     .method = "GET", .path = "/v1/project/page",
     .query = "pageNum=1&pageSize=10&projectName=+%FF"},
    {.name = "pageProject_zeroNegativeAndHexSentUnchanged",
     .args = {"project", "pageProject", "--page_num=0", "--page_size=-0x10"},
     .method = "GET", .path = "/v1/project/page", .query = "pageNum=0&pageSize=-16",
     .logEntry = "morlen log pageProject --ak=test-ak --endpoint={endpoint} --page_num=0 "
                 "--page_size=-16 --region_id=region-1 --sk=******"},
    {.name = "pageProject_serverErrorPrintedUnchanged",
     .args = {"project", "pageProject", "-p", "1", "-z", "10"},
     .method = "GET", .path = "/v1/project/page", .query = "pageNum=1&pageSize=10",
     .replyStatus = 500, .reply = R"({"code":500,"message":"internal error"})"},
};

// Designated initialisers must follow the order in which CommandCase declares its members, so a
// field added to a row of this table has to keep the sequence the other rows use, for example
// .body before .printed and .connection before .logEntry.
E2E_COMMAND_ROWS(ProjectManagement, managementRows);

// Shorthands are bound per command, which matters when copying a row: -p is the project code for
// getProject but the page number for pageProject, and queryNameByCode sends it as projectCodeList.
E2E_COMMAND_ROWS(ProjectLookup, lookupRows);

// Rows built by frameworkRefusal wrap their arguments in connected(), so the fault lies in the
// command's own flags; missingSettings rows pass bare arguments because the connection itself is
// what they leave incomplete. Absent flags are named in alphabetical order, but absent settings in
// the fixed order ak, sk, endpoint, region_id. An empty --endpoint= counts as missing, just like
// the region that was never given, and an unknown config section leaves the four settings missing.
// Defaults do not satisfy a required flag: pageProject shows 1 and 10 in its help and still
// refuses to run without both.
const std::vector<RefusedCase> refusedRows = {
    frameworkRefusal("createProject_withoutName",
                     connected({"project", "createProject", "-d", "x"}),
                     "required flag(s) \"project_name\" not set"),
    frameworkRefusal("updateProjectDescription_withoutDescription",
                     connected({"project", "updateProjectDescription", "-p", "P1"}),
                     "required flag(s) \"description\" not set"),
    frameworkRefusal("checkProjectExist_withoutBoth",
                     connected({"project", "checkProjectExist"}),
                     "required flag(s) \"project_code\", \"project_name\" not set"),
    frameworkRefusal("pageProject_pageFlagsRequiredDespiteDefaults",
                     connected({"project", "pageProject", "-n", "web"}),
                     "required flag(s) \"page_num\", \"page_size\" not set"),
    frameworkRefusal("pageProject_malformedInteger",
                     connected({"project", "pageProject", "--page_num=1.5", "--page_size=10"}),
                     "invalid argument \"1.5\" for \"-p, --page_num\" flag: "
                     "strconv.ParseInt: parsing \"1.5\": invalid syntax"),
    // A flag typed without its value does not swallow the secret key after it.
    frameworkRefusal("getCodeByName_nameMissingBeforeSecret",
                     connected({"project", "getCodeByName", "--project_name", "--sk=SECRET"}),
                     "flag needs an argument: --project_name"),
    frameworkRefusal("pageProject_pageMissingBeforeSecret",
                     connected({"project", "pageProject", "--page_size=1", "--page_num", "--sk=SECRET"}),
                     "flag needs an argument: --page_num"),
    missingSettings("getProject_missingEndpointAndRegion",
                    {"project", "getProject", "-p", "P1", "--ak", "A", "--sk", "S",
                     "--endpoint="},
                    "endpoint, region_id"),
    missingSettings("countProject_unknownSectionIsEmpty",
                    {"project", "countProject", "--config=nosuch"},
                    "ak, sk, endpoint, region_id"),
};

E2E_REFUSED_ROWS(ProjectRefused, refusedRows);

// Points the command at a port nobody listens on any more and checks that the failure is reported
// the way a reply would be: printed after "response: " and written to the request log with the
// same wording.
TEST(ProjectCommands, TransportFailureIsPrintedAfterResponse) {
    // Declared outside the block because the address has to outlive the server that supplied it.
    std::string endpoint;
    {
        testsupport::RecordingServer gone;  // its port is closed once it goes away
        // Read while the server still exists; the closing brace below destroys it, and from then
        // on a request to this address cannot be answered by it.
        endpoint = gone.endpoint();
    }
    testsupport::TempDir dir;
    // Asserted rather than expected, since a run without this prepared file would test a different
    // situation. The file is empty, so the connection values come from the flags below.
    ASSERT_TRUE(testsupport::writeFile(dir.path() / "config.yaml", ""));

    // The directory that holds config.yaml is also the one in which request.log is looked up
    // afterwards, so both calls must use the same path.
    const auto result = testsupport::runRavix(
        {"project", "getProject", "-p", "P1", "-a", "A", "-s", "S", "-e", endpoint, "-i", "R"},
        dir.path());

    // A failed request does not change the exit status; the caller learns of it from the output
    // alone.
    EXPECT_EQ(result.status, 0);
    const std::string url = endpoint + "/v1/project/get";
    // Covers just the predictable start of the output. The text after the last colon is the
    // network error, whose wording depends on the platform, so it is not compared with a fixed
    // string.
    const std::string head = "request url: " + url + "\nresponse: Get \"" + url +
                             "?projectCode=P1\": ";
    // Cutting the output to the length of head makes this a prefix check. Output shorter than head
    // is returned whole by substr and therefore compares unequal.
    EXPECT_EQ(result.out.substr(0, head.size()), head);
    // The extra 1 allows for the closing newline: head plus "\n" alone is exactly head.size() + 1
    // long, so passing this needs at least one character of cause.
    EXPECT_GT(result.out.size(), head.size() + 1) << "the cause is missing";
    EXPECT_EQ(result.out.back(), '\n');
    const auto entries = e2e::logTexts(testsupport::readFile(dir.path() / "request.log"));
    // Fatal on mismatch, because the lines below index entries 1 and 2 and would read past the end
    // of a shorter log.
    ASSERT_EQ(entries.size(), 3u);
    // The logged address has no query string, although the error text printed by the command shows
    // it with ?projectCode=P1 attached.
    EXPECT_EQ(entries[1], url);
    // Compares from the first "response: " to the end of the output, which proves that the logged
    // cause is complete and that nothing else is printed after it. The log entry carries neither
    // the prefix nor the newline, so both are added here. Without that prefix in the output, find
    // returns npos and substr throws, which also fails the test.
    EXPECT_EQ("response: " + entries[2] + "\n", result.out.substr(result.out.find("response: ")));
}

// The text is compared down to its blanks. Flags are listed by long name, and the descriptions
// start three columns after the widest entry, --project_name string, so adding a longer flag
// shifts the other lines too. The defaults shown here must agree with the flag definitions even
// though both page flags are required.
TEST(ProjectCommands, PageProjectHelp) {
    // Starting from a std::string makes each + below a string concatenation; adjacent literals are
    // joined by the compiler before that. The connection parts come from shared constants, so a
    // change to those flags is made once for the help tests.
    e2e::expectHelp("project", "pageProject",
                    std::string("Search log project by page\n"
                                "\n"
                                "Usage:\n"
                                "  ravix project pageProject [flags]\n"
                                "\n"
                                "Examples:\n"
                                "ravix project pageProject --page_num=<int> --page_size=<int> "
                                "[--project_name=<string> ]") +
                        e2e::connectionExampleTail +
                        "\n"
                        "\n"
                        "Flags:\n"
                        "  -h, --help                  help for pageProject\n"
                        "  -p, --page_num int          page_num (default 1)\n"
                        "  -z, --page_size int         page_size (default 10)\n"
                        "  -n, --project_name string   project_name\n"
                        "\n" +
                        e2e::connectionFlagsHelp);
}

}  // namespace
