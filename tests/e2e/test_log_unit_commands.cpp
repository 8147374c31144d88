// The `logUnit` group end to end: log units, their lookups and field indexes against a
// recording server.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/command_case.h"
#include "support/process.h"
#include "support/recording_server.h"
#include "support/temp_dir.h"

namespace {

using e2e::CommandCase;
using e2e::Connection;
using e2e::RefusedCase;
using e2e::connected;

// Every byte class a value must survive: separators of the query, JSON's special characters,
// a line break, non-ASCII and a byte that is not UTF-8.
const std::string awkward = "a&b=c\"<>\n\xE4\xB8\xAD\xFF";
// `awkward` as a JSON string member value and as an escaped query value.
const std::string awkwardJson = "a\\u0026b=c\\\"\\u003c\\u003e\\n\xE4\xB8\xAD\\ufffd";
const std::string awkwardQuery = "a%26b%3Dc%22%3C%3E%0A%E4%B8%AD%FF";

// Body members stand in alphabetical order whatever the order of the flags. An empty description
// is sent because its flag was given, while a ttl of 0 or -5 is left out. Numbers follow their
// prefix: 010 is octal and gives 8, 0x1e gives 30, and the log shows the parsed value,
// --ttlDays=8. Log entries list long flag names alphabetically, also for shorthands, with sk
// masked. For updateTtl, a zero disappears from the printed map and the body but stays in the log
// as --ttl_days=0. These rows use awkward, so it must be defined first.
const std::vector<CommandCase> managementRows = {
    {.name = "createLogUnit_nameOnly",
     .args = {"logUnit", "createLogUnit", "--project_code=P1", "--unit_name=web"},
     .method = "POST", .path = "/v1/unit/create",
     .body = R"({"projectCode":"P1","unitName":"web"})",
     .logEntry = "morlen log createLogUnit --ak=test-ak --endpoint={endpoint} "
                 "--project_code=P1 --region_id=region-1 --sk=****** --unit_name=web"},
    {.name = "createLogUnit_ttlBetweenAndEmptyDescriptionFirst",
     .args = {"logUnit", "createLogUnit", "-p", "P1", "-u", "web", "-t", "30", "--description="},
     .method = "POST", .path = "/v1/unit/create",
     .body = R"({"description":"","projectCode":"P1","ttlDays":30,"unitName":"web"})",
     .logEntry = "morlen log createLogUnit --ak=test-ak --description= --endpoint={endpoint} "
                 "--project_code=P1 --region_id=region-1 --sk=****** --ttlDays=30 "
                 "--unit_name=web"},
    {.name = "createLogUnit_zeroTtlLeftOut",
     .args = {"logUnit", "createLogUnit", "-p", "P1", "-u", "web", "--ttlDays=0"},
     .method = "POST", .path = "/v1/unit/create",
     .body = R"({"projectCode":"P1","unitName":"web"})"},
    {.name = "createLogUnit_negativeTtlLeftOut",
     .args = {"logUnit", "createLogUnit", "-p", "P1", "-u", "web", "--ttlDays=-5"},
     .method = "POST", .path = "/v1/unit/create",
     .body = R"({"projectCode":"P1","unitName":"web"})"},
    {.name = "createLogUnit_octalTtl",
     .args = {"logUnit", "createLogUnit", "-p", "P1", "-u", "web", "--ttlDays=010"},
     .method = "POST", .path = "/v1/unit/create",
     .body = R"({"projectCode":"P1","ttlDays":8,"unitName":"web"})",
     .logEntry = "morlen log createLogUnit --ak=test-ak --endpoint={endpoint} "
                 "--project_code=P1 --region_id=region-1 --sk=****** --ttlDays=8 "
                 "--unit_name=web"},
    {.name = "createLogUnit_hexTtl",
     .args = {"logUnit", "createLogUnit", "-p", "P1", "-u", "web", "-t", "0x1e"},
     .method = "POST", .path = "/v1/unit/create",
     .body = R"({"projectCode":"P1","ttlDays":30,"unitName":"web"})"},
    {.name = "updateLogUnit_codesOnly",
     .args = {"logUnit", "updateLogUnit", "-p", "P1", "-u", "U1"},
     .method = "POST", .path = "/v1/unit/update",
     .body = R"({"projectCode":"P1","unitCode":"U1"})"},
    {.name = "updateLogUnit_ttlAndDescriptionByShorthands",
     .args = {"logUnit", "updateLogUnit", "-p", "P1", "-u", "U1", "-t", "7", "-d", "note text"},
     .method = "POST", .path = "/v1/unit/update",
     .body = R"({"description":"note text","projectCode":"P1","ttlDays":7,"unitCode":"U1"})",
     .connection = Connection::Shorthands,
     .logEntry = "morlen log updateLogUnit --ak=test-ak --description=note text "
                 "--endpoint={endpoint} --project_code=P1 --region_id=region-1 --sk=****** "
                 "--ttlDays=7 --unit_code=U1"},
    {.name = "deleteLogUnit_fromConfigSection",
     .args = {"logUnit", "deleteLogUnit", "-p", "P1", "-u", "U1"},
     .method = "POST", .path = "/v1/unit/delete",
     .body = R"({"projectCode":"P1","unitCode":"U1"})",
     .connection = Connection::ConfigSection,
     .logEntry = "morlen log deleteLogUnit --config=e2e --project_code=P1 --unit_code=U1"},
    {.name = "renameLogUnit_awkwardAliasCarriedIntact",
     .args = {"logUnit", "renameLogUnit", "-u", "U1", "-n", awkward},
     .method = "POST", .path = "/v1/unit/renameLogUnit",
     .body = "{\"aliasName\":\"" + awkwardJson + "\",\"unitCode\":\"U1\"}"},
    {.name = "updateTtl_printsBodyMap",
     .args = {"logUnit", "updateTtl", "-u", "u7", "-t", "30"},
     .method = "POST", .path = "/v1/unit/updateTtl",
     .body = R"({"ttlDays":30,"unitCode":"u7"})",
     .printed = "bodyMap: map[ttlDays:30 unitCode:u7]\n"},
    {.name = "updateTtl_zeroDaysLeftOutOfMapAndBody",
     .args = {"logUnit", "updateTtl", "--unit_code=u7", "--ttl_days=0"},
     .method = "POST", .path = "/v1/unit/updateTtl",
     .body = R"({"unitCode":"u7"})",
     .printed = "bodyMap: map[unitCode:u7]\n",
     .logEntry = "morlen log updateTtl --ak=test-ak --endpoint={endpoint} --region_id=region-1 "
                 "--sk=****** --ttl_days=0 --unit_code=u7"},
    {.name = "updateTtl_bodyMapShowsTextPlainly",
     .args = {"logUnit", "updateTtl", "-u", "a b\"c", "-t", "1"},
     .method = "POST", .path = "/v1/unit/updateTtl",
     .body = R"({"ttlDays":1,"unitCode":"a b\"c"})",
     .printed = "bodyMap: map[ttlDays:1 unitCode:a b\"c]\n"},
    {.name = "updateLogUnitNote_emptyDescription",
     .args = {"logUnit", "updateLogUnitNote", "-u", "U1", "--description="},
     .method = "POST", .path = "/v1/unit/updateLogUnitNote",
     .body = R"({"description":"","unitCode":"U1"})"},
};

// The query arrives sorted by key, while pageLogUnit prints its pairs in the order it wrote them
// and unescaped: printed projectCode, unitName, pageNum, pageSize is sent as pageNum, pageSize,
// projectCode, unitName. Empty values differ by command: listLogUnit sends "unitName=", but
// pageLogUnit drops a name that is empty or made up of blanks, including the Unicode blanks
// U+00A0, U+202F and U+3000. A name with other characters keeps its outer blanks, so " web"
// followed by U+3000 is sent as +web%E3%80%80. A page number of 0 is left out as well.
const std::vector<CommandCase> lookupRows = {
    {.name = "listLogUnit_projectOnly",
     .args = {"logUnit", "listLogUnit", "-p", "P1"},
     .method = "GET", .path = "/v1/unit/list", .query = "projectCode=P1"},
    {.name = "listLogUnit_emptyNameIsSent",
     .args = {"logUnit", "listLogUnit", "-p", "P1", "--unit_name="},
     .method = "GET", .path = "/v1/unit/list", .query = "projectCode=P1&unitName="},
    {.name = "pageLogUnit_projectOnly",
     .args = {"logUnit", "pageLogUnit", "--project_code=P1"},
     .method = "GET", .path = "/v1/unit/page", .query = "projectCode=P1",
     .printed = "querys: projectCode=P1\n",
     .logEntry = "morlen log pageLogUnit --ak=test-ak --endpoint={endpoint} "
                 "--project_code=P1 --region_id=region-1 --sk=******"},
    {.name = "pageLogUnit_writtenInOrderSentSorted",
     .args = {"logUnit", "pageLogUnit", "-p", "P1", "-u", "web", "-n", "2", "-z", "20"},
     .method = "GET", .path = "/v1/unit/page",
     .query = "pageNum=2&pageSize=20&projectCode=P1&unitName=web",
     .printed = "querys: projectCode=P1&unitName=web&pageNum=2&pageSize=20\n"},
    {.name = "pageLogUnit_unicodeBlankNameLeftOut",
     .args = {"logUnit", "pageLogUnit", "-p", "P1", "-u", " \t\xC2\xA0\xE2\x80\xAF\xE3\x80\x80"},
     .method = "GET", .path = "/v1/unit/page", .query = "projectCode=P1",
     .printed = "querys: projectCode=P1\n"},
    {.name = "pageLogUnit_emptyNameLeftOut",
     .args = {"logUnit", "pageLogUnit", "-p", "P1", "--unit_name="},
     .method = "GET", .path = "/v1/unit/page", .query = "projectCode=P1",
     .printed = "querys: projectCode=P1\n"},
    {.name = "pageLogUnit_nameKeepsItsBlanks",
     .args = {"logUnit", "pageLogUnit", "-p", "P1", "-u", " web\xE3\x80\x80"},
     .method = "GET", .path = "/v1/unit/page",
     .query = "projectCode=P1&unitName=+web%E3%80%80",
     .printed = "querys: projectCode=P1&unitName= web\xE3\x80\x80\n"},
    {.name = "pageLogUnit_zeroPageNumLeftOut",
     .args = {"logUnit", "pageLogUnit", "-p", "P1", "--page_num=0", "--page_size=20"},
     .method = "GET", .path = "/v1/unit/page", .query = "pageSize=20&projectCode=P1",
     .printed = "querys: projectCode=P1&pageSize=20\n"},
    {.name = "pageLogUnit_pageNumAlone",
     .args = {"logUnit", "pageLogUnit", "-p", "P1", "-n", "3"},
     .method = "GET", .path = "/v1/unit/page", .query = "pageNum=3&projectCode=P1",
     .printed = "querys: projectCode=P1&pageNum=3\n"},
    {.name = "pageLogUnit_awkwardNameEscapedWhole",
     .args = {"logUnit", "pageLogUnit", "-p", "P1", "-u", awkward},
     .method = "GET", .path = "/v1/unit/page",
     .query = "projectCode=P1&unitName=" + awkwardQuery,
     .printed = "querys: projectCode=P1&unitName=" + awkward + "\n"},
    {.name = "countUnit",
     .args = {"logUnit", "countUnit", "-p", "P1"},
     .method = "GET", .path = "/v1/unit/count", .query = "projectCode=P1"},
    {.name = "getUnitByCode_positionalWordsIgnored",
     .args = {"logUnit", "getUnitByCode", "-u", "U1", "extra", "words"},
     .method = "GET", .path = "/v1/unit/get", .query = "unitCode=U1",
     .logEntry = "morlen log getUnitByCode --ak=test-ak --endpoint={endpoint} "
                 "--region_id=region-1 --sk=****** --unit_code=U1"},
    {.name = "getLogUnitTags",
     .args = {"logUnit", "getLogUnitTags", "-u", "U1"},
     .method = "GET", .path = "/v1/unit/getLogUnitTags", .query = "unitCode=U1"},
    {.name = "getLogUnitNote_awkwardCodeEscapedWhole",
     .args = {"logUnit", "getLogUnitNote", "--unit_code", awkward},
     .method = "GET", .path = "/v1/unit/getLogUnitNote", .query = "unitCode=" + awkwardQuery},
    {.name = "getLogUnitOriginName",
     .args = {"logUnit", "getLogUnitOriginName", "-u", "U1"},
     .method = "GET", .path = "/v1/unit/getLogUnitOriginName", .query = "unitCode=U1"},
    {.name = "getLogUnitAliasName_emptyCodeIsSent",
     .args = {"logUnit", "getLogUnitAliasName", "--unit_code="},
     .method = "GET", .path = "/v1/unit/getLogUnitAliasName", .query = "unitCode="},
    {.name = "getLogUnitTtlDays_serverErrorPrintedUnchanged",
     .args = {"logUnit", "getLogUnitTtlDays", "-u", "U1"},
     .method = "GET", .path = "/v1/unit/getLogUnitTtlDays", .query = "unitCode=U1",
     .replyStatus = 500, .reply = R"({"code":500,"message":"internal error"})"},
    {.name = "queryLogUnitAliasNames",
     .args = {"logUnit", "queryLogUnitAliasNames", "-p", "P1"},
     .method = "GET", .path = "/v1/unit/queryLogUnitAliasNames", .query = "projectCode=P1"},
    {.name = "queryLogUnitOriginNames_fromConfigSection",
     .args = {"logUnit", "queryLogUnitOriginNames", "-p", "P1"},
     .method = "GET", .path = "/v1/unit/queryLogUnitOriginNames", .query = "projectCode=P1",
     .connection = Connection::ConfigSection,
     .logEntry = "morlen log queryLogUnitOriginNames --config=e2e --project_code=P1"},
    {.name = "checkLogUnitExist_nameOnly",
     .args = {"logUnit", "checkLogUnitExist", "-u", "web"},
     .method = "GET", .path = "/v1/unit/checkLogUnitExist", .query = "unitName=web"},
};

// The body of an index write with the given field entries (already encoded).
std::string indexBody(const std::string& fields, bool fullTextIndex) {
    // The codes are fixed, so a row that uses this must pass -p P1 and -u U1. Several entries have
    // to arrive already joined by commas, since fields is put between the brackets unchanged. One
    // entry {"dataType":"text","fieldName":"a"} with false gives
    // {"fields":[{"dataType":"text","fieldName":"a"}],"fullTextIndex":false,"projectCode":"P1","unitCode":"U1"}.
    // The members are written in alphabetical order by hand, because the body is compared byte for
    // byte.
    return "{\"fields\":[" + fields + "],\"fullTextIndex\":" + (fullTextIndex ? "true" : "false") +
           ",\"projectCode\":\"P1\",\"unitCode\":\"U1\"}";
}

// Names and types are paired by position, so "b,a" with "double,text" makes b a double and a a
// text, in that order. Splitting keeps empty items: "a,,b" has three and "a," has two, the last
// one empty. Items are not trimmed, and updateIndex accepts types that createIndex refuses, such
// as "long", "Double" and " text". The full-text switch is a boolean flag, so only the form with
// "=" turns it off; in "--fullTextIndex false" the second word is positional and the value stays
// true. Note that deleteIndex is sent as GET with both codes in the query.
const std::vector<CommandCase> indexRows = {
    {.name = "getIndex_projectCodeFirst",
     .args = {"logUnit", "getIndex", "-u", "U1", "-p", "P1"},
     .method = "GET", .path = "/v1/index/getIndex", .query = "projectCode=P1&unitCode=U1"},
    {.name = "createIndex_twoFieldsInListOrder",
     .args = {"logUnit", "createIndex", "-p", "P1", "-u", "U1", "-f", "b,a", "-d", "double,text"},
     .method = "POST", .path = "/v1/index/createIndex",
     .body = indexBody(R"({"dataType":"double","fieldName":"b"},)"
                       R"({"dataType":"text","fieldName":"a"})",
                       true),
     .logEntry = "morlen log createIndex --ak=test-ak --dataType=double,text "
                 "--endpoint={endpoint} --fieldName=b,a --project_code=P1 --region_id=region-1 "
                 "--sk=****** --unit_code=U1"},
    {.name = "createIndex_fullTextIndexFalseAfterEquals",
     .args = {"logUnit", "createIndex", "-p", "P1", "-u", "U1", "-f", "a", "-d", "text",
              "--fullTextIndex=false"},
     .method = "POST", .path = "/v1/index/createIndex",
     .body = indexBody(R"({"dataType":"text","fieldName":"a"})", false),
     .logEntry = "morlen log createIndex --ak=test-ak --dataType=text --endpoint={endpoint} "
                 "--fieldName=a --fullTextIndex=false --project_code=P1 --region_id=region-1 "
                 "--sk=****** --unit_code=U1"},
    {.name = "createIndex_shorthandFalseAfterEquals",
     .args = {"logUnit", "createIndex", "-p", "P1", "-u", "U1", "-f", "a", "-d", "text", "-t=false"},
     .method = "POST", .path = "/v1/index/createIndex",
     .body = indexBody(R"({"dataType":"text","fieldName":"a"})", false)},
    {.name = "createIndex_falseAfterBlankIsPositional",
     .args = {"logUnit", "createIndex", "-p", "P1", "-u", "U1", "-f", "a", "-d", "text",
              "--fullTextIndex", "false"},
     .method = "POST", .path = "/v1/index/createIndex",
     .body = indexBody(R"({"dataType":"text","fieldName":"a"})", true),
     .logEntry = "morlen log createIndex --ak=test-ak --dataType=text --endpoint={endpoint} "
                 "--fieldName=a --fullTextIndex=true --project_code=P1 --region_id=region-1 "
                 "--sk=****** --unit_code=U1"},
    {.name = "createIndex_emptyNameBetweenCommas",
     .args = {"logUnit", "createIndex", "-p", "P1", "-u", "U1", "-f", "a,,b", "-d",
              "double,text,double"},
     .method = "POST", .path = "/v1/index/createIndex",
     .body = indexBody(R"({"dataType":"double","fieldName":"a"},)"
                       R"({"dataType":"text","fieldName":""},)"
                       R"({"dataType":"double","fieldName":"b"})",
                       true)},
    {.name = "createIndex_awkwardFieldNameCarriedIntact",
     .args = {"logUnit", "createIndex", "-p", "P1", "-u", "U1", "-f", awkward, "-d", "text"},
     .method = "POST", .path = "/v1/index/createIndex",
     .body = indexBody(R"({"dataType":"text","fieldName":")" + awkwardJson + "\"}", true)},
    {.name = "updateIndex_trailingCommasMakeEmptyLastEntry",
     .args = {"logUnit", "updateIndex", "-p", "P1", "-u", "U1", "-f", "a,", "-d", "long,"},
     .method = "POST", .path = "/v1/index/updateIndex",
     .body = indexBody(R"({"dataType":"long","fieldName":"a"},)"
                       R"({"dataType":"","fieldName":""})",
                       true)},
    {.name = "updateIndex_typesNotTestedAndItemsUntrimmed",
     .args = {"logUnit", "updateIndex", "-p", "P1", "-u", "U1", "-f", " a ,b", "-d",
              "Double, text", "-t=0"},
     .method = "POST", .path = "/v1/index/updateIndex",
     .body = indexBody(R"({"dataType":"Double","fieldName":" a "},)"
                       R"({"dataType":" text","fieldName":"b"})",
                       false)},
    {.name = "deleteIndex_isGetWithBothCodes",
     .args = {"logUnit", "deleteIndex", "-p", "P1", "-u", "U1"},
     .method = "GET", .path = "/v1/index/deleteIndex", .query = "projectCode=P1&unitCode=U1",
     .connection = Connection::Shorthands},
    {.name = "getIndexCount_unitCodeOnly",
     .args = {"logUnit", "getIndexCount", "-u", "U1", "extra"},
     .method = "GET", .path = "/v1/index/getIndexCount", .query = "unitCode=U1"},
};

// Each use of the macro defines a test class and runs expectCommand once per row. The row name
// becomes the end of the test name, as in
// Rows/LogUnitManagement.SendsPrintsAndLogs/createLogUnit_nameOnly, so names must be unique within
// a table and hold only letters, digits and underscores. A filter on that name runs a single row.
E2E_COMMAND_ROWS(LogUnitManagement, managementRows);
// One of these rows is answered with status 500. It must still exit with 0 and print and log the
// reply unchanged, because the command passes the service's answer on without judging it.
E2E_COMMAND_ROWS(LogUnitLookup, lookupRows);
// These rows run the accepted lists only; lists that are turned down stand in a table of their own
// below, since they need the opposite checks.
E2E_COMMAND_ROWS(IndexCommand, indexRows);

// Expected from createIndex only, as updateIndex sends types of other names. The text must equal
// the command's output exactly; checkFailure adds the line break.
constexpr const char* typeMessage = "dataType must be double or text";
// Expected from both index writes. It counts the items after splitting at the commas, so an empty
// item counts like a filled one.
constexpr const char* lengthMessage = "list of fieldName and list of dataType must be same length";

// An index write whose lists fail a test: the message alone on stdout, nothing sent or logged.
e2e::RefusedCase listsRejected(std::string name, const std::string& command,
                               const std::string& fieldName, const std::string& dataType,
                               const std::string& message) {
    // The settings are complete, so the missing-settings error cannot come first and hide the list
    // test. Writing the values behind "=" keeps each flag and its value in one word, which lets an
    // empty list or a leading blank reach the command as given: dataType " double" travels as
    // "--dataType= double". The codes are fixed because the tests look only at the two lists.
    return e2e::checkFailure(std::move(name),
                             connected({"logUnit", command, "-p", "P1", "-u", "U1",
                                        "--fieldName=" + fieldName, "--dataType=" + dataType}),
                             message);
}

// For createIndex the types are tested before the lengths. "double,long" against one name breaks
// both rules and reports the type, and "double,text," against "a,b" does too, since its third item
// is empty. "a," with "double" has valid types but two names for one type, so the length is
// reported. Types must match exactly, so "Double", " double" and "text " are refused, and an empty
// type list is one empty type. For updateIndex only the lengths count: "long" is no type error,
// and an empty name list is still one item, fewer than the two in "x,y".
const std::vector<RefusedCase> rejectedListRows = {
    listsRejected("createIndex_capitalType", "createIndex", "a", "Double", typeMessage),
    listsRejected("createIndex_blankBeforeType", "createIndex", "a", " double", typeMessage),
    listsRejected("createIndex_blankAfterType", "createIndex", "a", "text ", typeMessage),
    listsRejected("createIndex_emptyTypeList", "createIndex", "a", "", typeMessage),
    listsRejected("createIndex_moreTypesThanNames", "createIndex", "a", "double,text", lengthMessage),
    listsRejected("createIndex_typesTestedBeforeLengths", "createIndex", "a", "double,long", typeMessage),
    listsRejected("createIndex_trailingCommaInTypes", "createIndex", "a,b", "double,text,", typeMessage),
    listsRejected("createIndex_trailingCommaInNamesOnly", "createIndex", "a,", "double", lengthMessage),
    listsRejected("updateIndex_lengthsDiffer", "updateIndex", "a,b", "long", lengthMessage),
    listsRejected("updateIndex_emptyNameListStillOneItem", "updateIndex", "", "x,y", lengthMessage),
};

// The rows expect exit status 0 although the command did nothing, with the message on standard
// output and standard error empty. That sets a failed list test apart from a framework refusal,
// which exits with 1 and prints its usage.
E2E_REFUSED_ROWS(IndexListRejected, rejectedListRows);

// Rows with status 1 are refused while the command line is read, and their message appears on both
// outputs. Missing flags are reported together in alphabetical order, hence dataType before
// fieldName. 9223372036854775808 is one more than the largest signed 64-bit number, so it is out
// of range rather than malformed like "30d". The last two rows leave out connected() on purpose:
// one has no setting and must list all four, even though its type "bad" would fail too; the other
// gives three, so only region_id is named.
const std::vector<RefusedCase> refusedRows = {
    {.name = "updateTtl_ttlDaysRequiredDespiteDefault",
     .args = connected({"logUnit", "updateTtl", "-u", "u7"}),
     .status = 1,
     .out = "required flag(s) \"ttl_days\" not set\n",
     .errorLine = "Error: required flag(s) \"ttl_days\" not set"},
    {.name = "createIndex_withoutLists",
     .args = connected({"logUnit", "createIndex", "-p", "P1", "-u", "U1"}),
     .status = 1,
     .out = "required flag(s) \"dataType\", \"fieldName\" not set\n",
     .errorLine = "Error: required flag(s) \"dataType\", \"fieldName\" not set"},
    {.name = "checkLogUnitExist_withoutName",
     .args = connected({"logUnit", "checkLogUnitExist"}),
     .status = 1,
     .out = "required flag(s) \"unit_name\" not set\n",
     .errorLine = "Error: required flag(s) \"unit_name\" not set"},
    {.name = "createLogUnit_malformedTtl",
     .args = connected({"logUnit", "createLogUnit", "-p", "P1", "-u", "web", "--ttlDays=30d"}),
     .status = 1,
     .out = "invalid argument \"30d\" for \"-t, --ttlDays\" flag: strconv.ParseInt: parsing "
            "\"30d\": invalid syntax\n",
     .errorLine = "Error: invalid argument \"30d\" for \"-t, --ttlDays\" flag: "
                  "strconv.ParseInt: parsing \"30d\": invalid syntax"},
    {.name = "pageLogUnit_pageSizeOutOfRange",
     .args = connected({"logUnit", "pageLogUnit", "-p", "P1", "-z", "9223372036854775808"}),
     .status = 1,
     .out = "invalid argument \"9223372036854775808\" for \"-z, --page_size\" flag: "
            "strconv.ParseInt: parsing \"9223372036854775808\": value out of range\n",
     .errorLine = "Error: invalid argument \"9223372036854775808\" for \"-z, --page_size\" flag: "
                  "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
    {.name = "updateIndex_fullTextIndexNotBoolean",
     .args = connected({"logUnit", "updateIndex", "-p", "P1", "-u", "U1", "-f", "a", "-d",
                        "text", "--fullTextIndex=yes"}),
     .status = 1,
     .out = "invalid argument \"yes\" for \"-t, --fullTextIndex\" flag: strconv.ParseBool: "
            "parsing \"yes\": invalid syntax\n",
     .errorLine = "Error: invalid argument \"yes\" for \"-t, --fullTextIndex\" flag: "
                  "strconv.ParseBool: parsing \"yes\": invalid syntax"},
    // Missing settings stop the command before its list tests run.
    {.name = "createIndex_missingSettingsBeforeListTests",
     .args = {"logUnit", "createIndex", "-p", "P1", "-u", "U1", "-f", "a", "-d", "bad"},
     .status = 0,
     .out = "",
     .errorLine = "Error: Missing required parameters: ak, sk, endpoint, region_id"},
    {.name = "updateTtl_missingRegion",
     .args = {"logUnit", "updateTtl", "-u", "u7", "-t", "3", "-a", "A", "-s", "S", "-e",
              "{endpoint}"},
     .status = 0,
     .out = "",
     .errorLine = "Error: Missing required parameters: region_id"},
};

// Besides the message, each row compares standard error with the command's usage, taken from its
// own --help. Changing a flag's description therefore needs no change in this table, only in the
// full help text below.
E2E_REFUSED_ROWS(LogUnitRefused, refusedRows);

// The whole text is compared, so a new or reworded flag of createIndex has to be entered here.
// Flags are listed by long name, which puts help between fullTextIndex and project_code, and the
// descriptions line up three blanks behind the longest entry, "--project_code string". Only
// fullTextIndex shows a default, since it is the one that starts out as true.
TEST(LogUnitCommands, CreateIndexHelp) {
    // The first piece is made a std::string because two plain character pointers cannot be added;
    // neighbouring literals are joined by the compiler before that. The parts shared by the API
    // commands, the example tail and the global flags, come from the header, so a change to a
    // connection flag is made there once.
    e2e::expectHelp(
        "logUnit", "createIndex",
        std::string("Create index information for a specified log unit\n"
                    "\n"
                    "Usage:\n"
                    "  ravix logUnit createIndex [flags]\n"
                    "\n"
                    "Examples:\n"
                    "ravix logUnit createIndex --project_code=<string> --unit_code=<string> "
                    "--fieldName=<string,string,...> --dataType=<string,string,...> "
                    "[--fullTextIndex=<bool>]") +
            e2e::connectionExampleTail +
            "\n"
            "\n"
            "Flags:\n"
            "  -d, --dataType string       索引类型,可填多个值用‘,’隔开,只支持(double 和 text),"
            "应与索引名称一一对应\n"
            "  -f, --fieldName string      索引名称,可填多个值用‘,’隔开\n"
            "  -t, --fullTextIndex         fullTextIndex,是否开启全文索引 (default true)\n"
            "  -h, --help                  help for createIndex\n"
            "  -p, --project_code string   project_code\n"
            "  -u, --unit_code string      unit_code\n"
            "\n" +
            e2e::connectionFlagsHelp);
}

}  // namespace
