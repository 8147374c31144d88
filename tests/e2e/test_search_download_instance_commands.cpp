// The `log`, `dataDownload` and `instance` groups end to end against a recording server.

#include <gtest/gtest.h>

#include "e2e/command_case.h"

namespace {

using e2e::CommandCase;
using e2e::Connection;
using e2e::RefusedCase;
using e2e::connected;
using e2e::frameworkRefusal;
using e2e::missingSettings;

// getLogs sends its nine members even when flags are absent, filling in limit 100, searchType
// forward, reverse false and empty strings. A boolean flag takes a value only after an equals
// sign: -v false yields true and leaves "false" as a positional word, while --reverse=false yields
// false. Values are passed on without checks: an end before the start, a limit of -1 or an unknown
// searchType reaches the server, and 0x10 arrives as 16. The last row uses ordinary literals for
// its body because raw strings would not turn \xE4 into a byte.
const std::vector<CommandCase> searchRows = {
    {.name = "getLogs_requiredOnlyStillSendsNineMembers",
     .args = {"log", "getLogs", "-p", "P1", "-u", "U1", "-t", "100", "-d", "200"},
     .method = "POST", .path = "/v1/content/getLogs",
     .body = R"({"cursor":"","endTime":200,"limit":100,"projectCode":"P1","query":"",)"
             R"("reverse":false,"searchType":"forward","startTime":100,"unitCode":"U1"})"},
    {.name = "getLogs_everyFlagLongForm",
     .args = {"log", "getLogs", "--project_code=P1", "--unit_code=U1",
              "--start_time=1700000000000", "--end_time=1700000360000",
              "--query=level:error & code<\"5\">", "--reverse", "--searchType=backward",
              "--limit=0", "--cursor=c1"},
     .method = "POST", .path = "/v1/content/getLogs",
     .body = R"({"cursor":"c1","endTime":1700000360000,"limit":0,"projectCode":"P1",)"
             R"("query":"level:error \u0026 code\u003c\"5\"\u003e","reverse":true,)"
             R"("searchType":"backward","startTime":1700000000000,"unitCode":"U1"})",
     .logEntry = "morlen log getLogs --ak=test-ak --cursor=c1 --end_time=1700000360000 "
                 "--endpoint={endpoint} --limit=0 --project_code=P1 "
                 "--query=level:error & code<\"5\"> --region_id=region-1 --reverse=true "
                 "--searchType=backward --sk=****** --start_time=1700000000000 --unit_code=U1"},
    {.name = "getLogs_falseAfterBlankIsPositional",
     .args = {"log", "getLogs", "-p", "P1", "-u", "U1", "-t", "1", "-d", "2", "-v", "false"},
     .method = "POST", .path = "/v1/content/getLogs",
     .body = R"({"cursor":"","endTime":2,"limit":100,"projectCode":"P1","query":"",)"
             R"("reverse":true,"searchType":"forward","startTime":1,"unitCode":"U1"})"},
    {.name = "getLogs_falseAfterEquals",
     .args = {"log", "getLogs", "-p", "P1", "-u", "U1", "-t", "1", "-d", "2", "--reverse=false"},
     .method = "POST", .path = "/v1/content/getLogs",
     .body = R"({"cursor":"","endTime":2,"limit":100,"projectCode":"P1","query":"",)"
             R"("reverse":false,"searchType":"forward","startTime":1,"unitCode":"U1"})",
     .connection = Connection::ConfigSection,
     .logEntry = "morlen log getLogs --config=e2e --end_time=2 --project_code=P1 "
                 "--reverse=false --start_time=1 --unit_code=U1"},
    {.name = "getLogs_reversedRangeNegativeAndHexUnchanged",
     .args = {"log", "getLogs", "--project_code=", "-u", "U1", "-t", "0x10", "-d", "-5",
              "-l", "-1", "-y", "any text", "-r", "\xE4\xB8\xAD\xFF"},
     .method = "POST", .path = "/v1/content/getLogs",
     .body = "{\"cursor\":\"\xE4\xB8\xAD\\ufffd\",\"endTime\":-5,\"limit\":-1,\"projectCode\":\"\","
             "\"query\":\"\",\"reverse\":false,\"searchType\":\"any text\",\"startTime\":16,"
             "\"unitCode\":\"U1\"}",
     .connection = Connection::Shorthands},
};

// create sends its seven members every time, with --log_num travelling as customLogNum. In its
// second row the query argument holds a real line break, while \n in the raw body literal is a
// backslash and an n, which is the JSON escape for it. list differs from pageProject: its page
// flags are optional, their defaults 1 and 10 are sent, and a value of zero or below is dropped,
// so -n 0 -z 25 leaves just pageSize=25. Task codes are escaped in the query but logged as typed:
// T%3D1 against T=1.
const std::vector<CommandCase> downloadRows = {
    {.name = "create_requiredOnlyStillSendsSevenMembers",
     .args = {"dataDownload", "create", "-u", "U1", "-f", "10", "-t", "20"},
     .method = "POST", .path = "/v1/dataDownload/create",
     .body = R"({"customLogNum":500,"format":"json","from":10,"query":"","reverse":false,)"
             R"("to":20,"unitCode":"U1"})"},
    {.name = "create_everyFlagValuesUnchanged",
     .args = {"dataDownload", "create", "--unit_code=U1", "--from=30", "--to=-5",
              "--log_num=0", "--query=a<b\nc", "--format=csv", "-r", "false"},
     .method = "POST", .path = "/v1/dataDownload/create",
     .body = R"({"customLogNum":0,"format":"csv","from":30,"query":"a\u003cb\nc",)"
             R"("reverse":true,"to":-5,"unitCode":"U1"})"},
    {.name = "delete_taskCodeInBody",
     .args = {"dataDownload", "delete", "-t", "T1"},
     .method = "POST", .path = "/v1/dataDownload/delete",
     .body = R"({"taskCode":"T1"})",
     .logEntry = "morlen log delete --ak=test-ak --endpoint={endpoint} --region_id=region-1 "
                 "--sk=****** --task_code=T1"},
    {.name = "getSignUrl_writesNoCommandLine",
     .args = {"dataDownload", "getSignUrl", "-t", "T1"},
     .method = "GET", .path = "/v1/dataDownload/getSignUrl", .query = "taskCode=T1",
     .logsCommandLine = false},
    {.name = "list_defaultPagesSentAsQuery",
     .args = {"dataDownload", "list", "-u", "U1"},
     .method = "GET", .path = "/v1/dataDownload/listTask",
     .query = "pageNum=1&pageSize=10&unitCode=U1"},
    {.name = "list_pagesOfZeroOrBelowLeftOut",
     .args = {"dataDownload", "list", "-u", "U1", "--page_num=0", "--page_size=-3"},
     .method = "GET", .path = "/v1/dataDownload/listTask", .query = "unitCode=U1"},
    {.name = "list_sizeWithoutNumber",
     .args = {"dataDownload", "list", "-u", "U&1", "-n", "0", "-z", "25"},
     .method = "GET", .path = "/v1/dataDownload/listTask",
     .query = "pageSize=25&unitCode=U%261"},
    {.name = "query_taskCodeInQuery",
     .args = {"dataDownload", "query", "-t", "T=1", "positional"},
     .method = "GET", .path = "/v1/dataDownload/query", .query = "taskCode=T%3D1",
     .logEntry = "morlen log query --ak=test-ak --endpoint={endpoint} --region_id=region-1 "
                 "--sk=****** --task_code=T=1"},
};

// These commands take no flags of their own, so the rows give neither a body nor a query, and a
// stray positional word changes nothing in the request. The log entry depends on where the
// connection came from: with a config section it shows just --config=e2e, otherwise the connection
// flags appear in alphabetical order with the secret key masked. The order command is a POST like
// the creating commands, yet it is expected to leave no command line in the log.
const std::vector<CommandCase> instanceRows = {
    {.name = "orderLogInstance_emptyPostWritesNoCommandLine",
     .args = {"instance", "orderLogInstance"},
     .method = "POST", .path = "/v1/order/instance/open",
     .logsCommandLine = false},
    {.name = "getInstanceInfo",
     .args = {"instance", "getInstanceInfo", "ignored"},
     .method = "GET", .path = "/v1/usage/instance/getInstanceInfo",
     .connection = Connection::ConfigSection,
     .logEntry = "morlen log getInstanceInfo --config=e2e"},
    {.name = "getInstanceStatus",
     .args = {"instance", "getInstanceStatus"},
     .method = "GET", .path = "/v1/usage/instance/getInstanceStatus",
     .logEntry = "morlen log getInstanceStatus --ak=test-ak --endpoint={endpoint} "
                 "--region_id=region-1 --sk=******",
     .replyStatus = 404, .reply = R"({"code":404,"message":"no instance"})"},
};

// Shorthands differ between the groups below, so rows cannot be copied across them unchanged: -r
// is the cursor for getLogs but reverse for create, and -t is a start time, an end time or a task
// code depending on the command.
E2E_COMMAND_ROWS(LogSearch, searchRows);

E2E_COMMAND_ROWS(DownloadTasks, downloadRows);

// The 404 row covers an error reply to a lookup: the request and its log entry are expected to
// look the same as for a successful call.
E2E_COMMAND_ROWS(ServiceInstance, instanceRows);

// Parse errors name the flag with its shorthand and quote the offending value. A bad boolean can
// only be given with an equals sign, because after a blank the word would be positional. A value
// that starts with a dash is not refused by itself: getLogs accepts -d -5 in the rows above. The
// settings check applies as well to the two commands that write no command line. getSignUrl is
// given sk and region_id, so the message lists the remaining ak and endpoint; orderLogInstance is
// given nothing and gets the full list.
const std::vector<RefusedCase> refusedRows = {
    frameworkRefusal("getLogs_malformedBoolean",
                     connected({"log", "getLogs", "-p", "P", "-u", "U", "-t", "1", "-d", "2",
                                "--reverse=maybe"}),
                     "invalid argument \"maybe\" for \"-v, --reverse\" flag: "
                     "strconv.ParseBool: parsing \"maybe\": invalid syntax"),
    frameworkRefusal("getLogs_withoutTimeRange",
                     connected({"log", "getLogs", "-p", "P", "-u", "U"}),
                     "required flag(s) \"end_time\", \"start_time\" not set"),
    frameworkRefusal("create_malformedInteger",
                     connected({"dataDownload", "create", "-u", "U", "-f", "1", "-t", "ten"}),
                     "invalid argument \"ten\" for \"-t, --to\" flag: strconv.ParseInt: "
                     "parsing \"ten\": invalid syntax"),
    missingSettings("getSignUrl_missingSettings",
                    {"dataDownload", "getSignUrl", "-t", "T1", "--sk", "S", "--region_id", "R"},
                    "ak, endpoint"),
    missingSettings("orderLogInstance_missingSettings",
                    {"instance", "orderLogInstance"},
                    "ak, sk, endpoint, region_id"),
};

E2E_REFUSED_ROWS(SearchDownloadInstanceRefused, refusedRows);

// Defaults appear in the help only where they are not the zero value, so limit and searchType show
// theirs while cursor, query and reverse do not. Those same defaults, 100 and forward, are what
// the request rows expect when the flags are absent, so changing one means updating both places. A
// boolean is listed without a type name.
TEST(SearchDownloadInstanceHelp, GetLogs) {
    // The example line shows int64 for the times while the flag list says int, because the flag
    // library prints both widths as int. The example is free text and has to be kept in step with
    // the flags by hand.
    e2e::expectHelp(
        "log", "getLogs",
        std::string("Get logs from log service\n"
                    "\n"
                    "Usage:\n"
                    "  ravix log getLogs [flags]\n"
                    "\n"
                    "Examples:\n"
                    "ravix log getLogs --project_code=<string> --unit_code=<string> "
                    "--start_time=<int64> --end_time=<int64> [--query=<string> --reverse=<bool> "
                    "--searchType=<string> --limit=<int> --cursor=<string>]") +
            e2e::connectionExampleTail +
            "\n"
            "\n"
            "Flags:\n"
            "  -r, --cursor string         cursor\n"
            "  -d, --end_time int          end_time\n"
            "  -h, --help                  help for getLogs\n"
            "  -l, --limit int             limit (default 100)\n"
            "  -p, --project_code string   project_code\n"
            "  -q, --query string          query\n"
            "  -v, --reverse               reverse\n"
            "  -y, --searchType string     searchType (default \"forward\")\n"
            "  -t, --start_time int        start_time\n"
            "  -u, --unit_code string      unit_code\n"
            "\n" +
            e2e::connectionFlagsHelp);
}

// The defaults json and 500 must match the body expected by the first download row, where neither
// flag is given. The flag is listed as --log_num although the request calls it customLogNum; help
// and log use flag names, the body uses the server's. Format has the shorthand -m because -f
// already belongs to --from.
TEST(SearchDownloadInstanceHelp, CreateDownload) {
    e2e::expectHelp(
        "dataDownload", "create",
        std::string("Create download task\n"
                    "\n"
                    "Usage:\n"
                    "  ravix dataDownload create [flags]\n"
                    "\n"
                    "Examples:\n"
                    "ravix dataDownload create --unit_code=<string> --from=<int64> --to=<int64> "
                    "--log_num=<int> [--query=<string> --format=<string> --reverse=<bool>]") +
            e2e::connectionExampleTail +
            "\n"
            "\n"
            "Flags:\n"
            "  -m, --format string      data type (default \"json\")\n"
            "  -f, --from int           from time [s]\n"
            "  -h, --help               help for create\n"
            "  -l, --log_num int        number of downloaded logs (default 500)\n"
            "  -q, --query string       query statement\n"
            "  -r, --reverse             sort reverse\n"
            "  -t, --to int             to time [s]\n"
            "  -u, --unit_code string   unit_code\n"
            "\n" +
            e2e::connectionFlagsHelp);
}

// A command without flags of its own still lists --help, since the framework adds it. The
// connection flags follow in their separate shared section, which is why they appear in the
// expected text even though the usage example names none before the shared tail.
TEST(SearchDownloadInstanceHelp, OrderLogInstance) {
    e2e::expectHelp("instance", "orderLogInstance",
                    std::string("Order cloud log service instance\n"
                                "\n"
                                "Usage:\n"
                                "  ravix instance orderLogInstance [flags]\n"
                                "\n"
                                "Examples:\n"
                                "ravix instance orderLogInstance") +
                        e2e::connectionExampleTail +
                        "\n"
                        "\n"
                        "Flags:\n"
                        "  -h, --help   help for orderLogInstance\n"
                        "\n" +
                        e2e::connectionFlagsHelp);
}

}  // namespace
