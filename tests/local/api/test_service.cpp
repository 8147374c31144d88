// The service over HTTP, in process: whole workflows of projects, units, indexes and the instance,
// refusals of bad input with the database unchanged, tenants kept apart, concurrent writers.

#include <chrono>
#include <future>
#include <thread>
#include <set>

#include "local/service_fixture.h"

namespace local::testing {
namespace {

using namespace std::chrono_literals;

// The operations, called in process through the front's handler: no socket between.
class ServiceTest : public ServiceFixture {
protected:
    // Set in the constructor, so the flag already holds when the test body makes its first client.
    // A test that needs the real socket asks for socketClient() instead.
    ServiceTest() { callsInProcess = true; }

    // Checks with EXPECT because a function that returns a value cannot use ASSERT. The test
    // therefore goes on after a refusal, and an answer without the member gives an empty string,
    // which the concurrent writers count as a project not created.
    std::string createProject(SignedClient& c, const std::string& name) {
        auto answer = c.post("/v1/project/create", {{"projectName", name}});
        EXPECT_EQ(answer.status, 200) << answer.envelope.dump();
        return answer.data().value("projectCode", std::string());
    }
    std::string createUnit(SignedClient& c, const std::string& project, const std::string& name) {
        auto answer = c.post("/v1/unit/create", {{"projectCode", project}, {"unitName", name}});
        EXPECT_EQ(answer.status, 200) << answer.envelope.dump();
        return answer.data().value("unitCode", std::string());
    }
    // No count can be -1, so an answer without the member fails a comparison with 0 too, instead
    // of passing for an empty tenant.
    std::int64_t projectCount(SignedClient& c) { return c.get("/v1/project/count").data().value("count", -1); }
};

TEST_F(ServiceTest, ProjectLifecycle) {
    auto c = client();
    // Quotes, SQL marks and non-ASCII are names like any other and come back byte for byte.
    const std::string hostile = "web'); DROP TABLE projects;-- \"日志\"";
    auto created = c.post("/v1/project/create", {{"projectName", hostile}, {"description", "<front & back>"}});
    // The lines below read members out of the answer, so a refused creation has to end the test
    // here.
    ASSERT_EQ(created.status, 200) << created.envelope.dump();
    EXPECT_EQ(created.code(), "OK");
    EXPECT_FALSE(created.envelope["requestId"].get<std::string>().empty());
    const std::string code = created.data()["projectCode"];
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix.
    EXPECT_EQ(code.rfind("prj-", 0), 0u);

    auto duplicate = c.post("/v1/project/create", {{"projectName", hostile}});
    EXPECT_EQ(duplicate.status, 409);
    EXPECT_EQ(duplicate.code(), "ProjectAlreadyExists");

    EXPECT_EQ(c.get("/v1/project/getCodeByName", {{"projectName", hostile}}).data()["projectCode"], code);
    auto read = c.get("/v1/project/get", {{"projectCode", code}});
    EXPECT_EQ(read.data()["projectName"], hostile);
    EXPECT_EQ(read.data()["description"], "<front & back>");

    EXPECT_EQ(c.post("/v1/project/renameProject", {{"projectCode", code}, {"aliasName", "front"}}).status, 200);
    EXPECT_EQ(c.post("/v1/project/updateProjectDesc", {{"projectCode", code}, {"description", ""}}).status, 200);
    auto intro = c.get("/v1/project/getByCode", {{"projectCode", code}});
    // Comparing the whole object makes an extra or a missing member fail too. The rename shows up
    // in aliasName alone: projectName stays as it was created.
    EXPECT_EQ(intro.data(), (Json{{"projectCode", code}, {"projectName", hostile}, {"aliasName", "front"},
                                  {"description", ""}}));
    // An update without a description changes nothing.
    EXPECT_EQ(c.post("/v1/project/update", {{"projectCode", code}}).data()["description"], "");
    EXPECT_EQ(c.post("/v1/project/update", {{"projectCode", code}, {"description", "d2"}}).status, 200);
    EXPECT_EQ(c.get("/v1/project/getProjectDesc", {{"projectCode", code}}).data()["description"], "d2");

    // The code and the name have to belong to the same project. The second call has a valid code
    // with another name and gets false, not an error.
    EXPECT_EQ(c.get("/v1/project/checkExist", {{"projectCode", code}, {"projectName", hostile}}).data()["exists"],
              true);
    EXPECT_EQ(c.get("/v1/project/checkExist", {{"projectCode", code}, {"projectName", "other"}}).data()["exists"],
              false);

    // The list is split at commas and the blank after the comma is dropped. This works for any
    // stored name because a comma is refused in a project name, as the bad input test checks.
    // Names without a project are returned under notFound and do not fail the call.
    auto aliases = c.get("/v1/project/queryAliasName", {{"projectNameList", "nobody, " + hostile}});
    EXPECT_EQ(aliases.data(), (Json{{"aliasNames", {{hostile, "front"}}}, {"notFound", {"nobody"}}}));
    auto names = c.get("/v1/project/queryNameByCode", {{"projectCodeList", code + ",prj-000000000000"}});
    EXPECT_EQ(names.data(), (Json{{"projectNames", {{code, hostile}}}, {"notFound", {"prj-000000000000"}}}));

    auto deleted = c.post("/v1/project/delete", {{"projectCode", code}});
    EXPECT_EQ(deleted.status, 200);
    auto gone = c.get("/v1/project/get", {{"projectCode", code}});
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.code(), "ProjectNotFound");
    // A second delete is a 404 and not a quiet success, so a caller can tell whether its own call
    // removed the project.
    EXPECT_EQ(c.post("/v1/project/delete", {{"projectCode", code}}).status, 404);
}

TEST_F(ServiceTest, ListsPagesAndCounts) {
    auto c = client();
    std::vector<std::string> codes;
    // The names are neither created in alphabetical order nor all alike: three contain "alp", and
    // sorting by name would change which project opens page 2.
    for (const char* name : {"alpha", "beta", "alphabet", "gamma", "alpine"}) codes.push_back(createProject(c, name));
    EXPECT_EQ(projectCount(c), 5);

    auto all = c.get("/v1/project/list");
    EXPECT_EQ(all.data()["total"], 5);
    auto filtered = c.get("/v1/project/list", {{"projectName", "alp"}});
    EXPECT_EQ(filtered.data()["total"], 3);
    EXPECT_EQ(filtered.data()["list"][2]["projectName"], "alpine");

    // Page 2 of size 2 skips (2 - 1) * 2 = 2 projects and starts at index 2, "alphabet". Sorted by
    // name it would start at "alpine", so this also fixes the order as the order of creation. The
    // total stays 5, whatever the page holds.
    auto page = c.get("/v1/project/page", {{"pageNum", "2"}, {"pageSize", "2"}});
    EXPECT_EQ(page.data()["total"], 5);
    EXPECT_EQ(page.data()["pageNum"], 2);
    ASSERT_EQ(page.data()["list"].size(), 2u);
    EXPECT_EQ(page.data()["list"][0]["projectCode"], codes[2]);
    // Two full pages take four of the five projects, which leaves one for page 3. A page past the
    // end is an empty list with no error.
    EXPECT_EQ(c.get("/v1/project/page", {{"pageNum", "3"}, {"pageSize", "2"}}).data()["list"].size(), 1u);
    EXPECT_EQ(c.get("/v1/project/page", {{"pageNum", "9"}, {"pageSize", "2"}}).data()["list"].size(), 0u);

    // The variable holds the code of the project "alpha", the parent of the units created next.
    auto units = codes[0];
    for (const char* name : {"nginx", "app", "nginx-error"}) createUnit(c, units, name);
    // The filter matches part of a name, so "nginx" and "nginx-error" both count towards the total
    // although the page holds one. pageSize is accepted alone here and pageNum becomes 1, while
    // the project page refuses the same pair alone, as the last bad query below shows.
    auto unitPage = c.get("/v1/unit/page", {{"projectCode", units}, {"unitName", "nginx"}, {"pageSize", "1"}});
    EXPECT_EQ(unitPage.data()["total"], 2);
    EXPECT_EQ(unitPage.data()["pageNum"], 1);
    EXPECT_EQ(unitPage.data()["list"][0]["unitName"], "nginx");
    // Without paging pairs a page is the first ten.
    EXPECT_EQ(c.get("/v1/unit/page", {{"projectCode", units}}).data()["list"].size(), 3u);
    EXPECT_EQ(c.get("/v1/unit/count", {{"projectCode", units}}).data()["count"], 3);
    EXPECT_EQ(c.get("/v1/unit/list", {{"projectCode", units}, {"unitName", "app"}}).data()["total"], 1);

    // Page numbers start at 1, and a size of 101 is already too large. Values out of range are
    // refused, not moved to the nearest valid one, so a caller never gets a page other than the
    // one it asked for.
    for (const auto& bad : std::vector<orla::QueryPairs>{{{"pageNum", "0"}, {"pageSize", "10"}},
                                                         {{"pageNum", "1"}, {"pageSize", "-1"}},
                                                         {{"pageNum", "1"}, {"pageSize", "101"}},
                                                         {{"pageNum", "x"}, {"pageSize", "10"}},
                                                         {{"pageSize", "10"}}}) {
        auto refused = c.get("/v1/project/page", bad);
        EXPECT_EQ(refused.status, 400) << refused.envelope.dump();
    }
}

TEST_F(ServiceTest, LogUnitLifecycle) {
    auto c = client();
    auto web = createProject(c, "web");
    auto api = createProject(c, "api");
    auto created = c.post("/v1/unit/create", {{"projectCode", web},
                                              {"unitName", "nginx"},
                                              {"ttlDays", 90},
                                              {"description", "access log"},
                                              {"tags", {{"team", "edge"}}}});
    ASSERT_EQ(created.status, 200) << created.envelope.dump();
    const std::string unit = created.data()["unitCode"];
    EXPECT_EQ(created.data()["ttlDays"], 90);
    EXPECT_EQ(c.post("/v1/unit/create", {{"projectCode", web}, {"unitName", "nginx"}}).code(), "UnitAlreadyExists");
    auto other = createUnit(c, api, "nginx");  // the same name in another project is another unit
    // This unit was created without ttlDays, so it shows the default, untouched by the 90 given to
    // its namesake.
    EXPECT_EQ(c.get("/v1/unit/get", {{"unitCode", other}}).data()["ttlDays"], defaultTtlDays);

    // The call names no project, so it answers with the units of that name from both projects, in
    // order of creation. Unlike the page filter it compares whole names: "ngin" finds nothing.
    auto exists = c.get("/v1/unit/checkLogUnitExist", {{"unitName", "nginx"}});
    EXPECT_EQ(exists.data(), (Json{{"exists", true}, {"unitCodes", {unit, other}}}));
    EXPECT_EQ(c.get("/v1/unit/checkLogUnitExist", {{"unitName", "ngin"}}).data()["exists"], false);

    EXPECT_EQ(c.post("/v1/unit/renameLogUnit", {{"unitCode", unit}, {"aliasName", "edge"}}).status, 200);
    EXPECT_EQ(c.post("/v1/unit/updateTtl", {{"unitCode", unit}, {"ttlDays", 7}}).status, 200);
    EXPECT_EQ(c.post("/v1/unit/updateLogUnitNote", {{"unitCode", unit}, {"description", "line1\nline2"}}).status,
              200);
    // The unit exists but belongs to the other project, and the answer is the same as for a unit
    // that does not exist.
    EXPECT_EQ(c.post("/v1/unit/update", {{"projectCode", api}, {"unitCode", unit}, {"ttlDays", 3}}).code(),
              "UnitNotFound");
    // An update that names no field returns the unit as it stands. Reading 7 here, and not 3,
    // proves that the refused update above wrote nothing.
    EXPECT_EQ(c.post("/v1/unit/update", {{"projectCode", web}, {"unitCode", unit}}).data()["ttlDays"], 7);

    // One row for each call that reads a single property: member is the key under which the answer
    // carries the value, next to unitCode.
    struct Getter {
        const char* path;
        const char* member;
        Json expected;
    };
    // The expected values are what the calls above left behind: 7 from updateTtl, not the 90 of
    // the creation, and the original name still "nginx" after the rename. A change to those calls
    // has to be carried over to this table.
    const Getter getters[] = {
        {"/v1/unit/getLogUnitTags", "tags", {{"team", "edge"}}},
        {"/v1/unit/getLogUnitNote", "note", "line1\nline2"},
        {"/v1/unit/getLogUnitOriginName", "unitName", "nginx"},
        {"/v1/unit/getLogUnitAliasName", "aliasName", "edge"},
        {"/v1/unit/getLogUnitTtlDays", "ttlDays", 7},
    };
    for (const auto& g : getters) {
        auto answer = c.get(g.path, {{"unitCode", unit}});
        EXPECT_EQ(answer.data(), (Json{{"unitCode", unit}, {g.member, g.expected}})) << g.path;
        EXPECT_EQ(c.get(g.path, {{"unitCode", "unit-missing"}}).status, 404) << g.path;
    }
    // The two maps have different keys: aliases are found by unit name, original names by unit
    // code.
    EXPECT_EQ(c.get("/v1/unit/queryLogUnitAliasNames", {{"projectCode", web}}).data()["aliasNames"],
              (Json{{"nginx", "edge"}}));
    EXPECT_EQ(c.get("/v1/unit/queryLogUnitOriginNames", {{"projectCode", web}}).data()["originNames"],
              (Json{{unit, "nginx"}}));

    // A project with units is not deleted; a unit is deleted only through its own project.
    EXPECT_EQ(c.post("/v1/project/delete", {{"projectCode", web}}).code(), "ProjectNotEmpty");
    EXPECT_EQ(c.post("/v1/unit/delete", {{"projectCode", api}, {"unitCode", unit}}).status, 404);
    EXPECT_EQ(c.post("/v1/unit/delete", {{"projectCode", web}, {"unitCode", unit}}).status, 200);
    EXPECT_EQ(c.get("/v1/unit/get", {{"unitCode", unit}}).code(), "UnitNotFound");
    // This is the call that was refused above. It succeeds now because the project's only unit is
    // gone, so the order of these steps matters.
    EXPECT_EQ(c.post("/v1/project/delete", {{"projectCode", web}}).status, 200);
}

TEST_F(ServiceTest, FieldIndexLifecycle) {
    auto c = client();
    auto project = createProject(c, "web");
    auto unit = createUnit(c, project, "nginx");
    // One body serves creation and update, since both take the same members. It is changed in
    // place further down, so each call sends the state built up to that point.
    Json body = {{"projectCode", project},
                 {"unitCode", unit},
                 {"fullTextIndex", true},
                 {"fields", {{{"dataType", "double"}, {"fieldName", "status"}},
                             {{"dataType", "text"}, {"fieldName", "http.path"}}}}};
    // Before creation the calls differ: reading or updating the index is an error, while counting
    // its fields gives 0.
    EXPECT_EQ(c.get("/v1/index/getIndex", {{"projectCode", project}, {"unitCode", unit}}).code(), "IndexNotFound");
    EXPECT_EQ(c.get("/v1/index/getIndexCount", {{"unitCode", unit}}).data()["count"], 0);
    EXPECT_EQ(c.post("/v1/index/updateIndex", body).code(), "IndexNotFound");
    auto created = c.post("/v1/index/createIndex", body);
    ASSERT_EQ(created.status, 200) << created.envelope.dump();
    EXPECT_EQ(created.data()["fields"][1], (Json{{"fieldName", "http.path"}, {"dataType", "text"}}));
    EXPECT_EQ(c.post("/v1/index/createIndex", body).code(), "IndexAlreadyExists");
    // The count is of fields: two here, with the full text index switched on but not counted.
    EXPECT_EQ(c.get("/v1/index/getIndexCount", {{"unitCode", unit}}).data()["count"], 2);

    // An update replaces the whole definition. The new list names only "host", so "status" and
    // "http.path" disappear and are not merged with it.
    body["fullTextIndex"] = false;
    body["fields"] = {{{"dataType", "text"}, {"fieldName", "host"}}};
    EXPECT_EQ(c.post("/v1/index/updateIndex", body).status, 200);
    auto read = c.get("/v1/index/getIndex", {{"projectCode", project}, {"unitCode", unit}});
    EXPECT_EQ(read.data()["fullTextIndex"], false);
    EXPECT_EQ(read.data()["fields"], (Json{{{"fieldName", "host"}, {"dataType", "text"}}}));

    // What the client does not test, the service does; nothing is written by a refused update.
    for (const Json& fields :
         {Json::array(), Json{{{"dataType", "long"}, {"fieldName", "a"}}},
          Json{{{"dataType", "text"}, {"fieldName", ""}}}, Json{{{"dataType", "Text"}, {"fieldName", "a"}}},
          Json{{{"dataType", "text"}, {"fieldName", "a"}}, {{"dataType", "double"}, {"fieldName", "a"}}},
          Json{{{"dataType", "text"}, {"fieldName", "a b"}}}, Json{{{"fieldName", "a"}}}}) {
        // The rest of the body stays valid, so the refusal can only come from the fields: an empty
        // list, an unknown type, an empty name, a type in the wrong case, a name used twice, a
        // blank in a name, or no type at all.
        body["fields"] = fields;
        auto refused = c.post("/v1/index/updateIndex", body);
        EXPECT_EQ(refused.status, 400) << fields.dump() << " " << refused.envelope.dump();
    }
    // Still the one field "host" of the last accepted update.
    EXPECT_EQ(c.get("/v1/index/getIndexCount", {{"unitCode", unit}}).data()["count"], 1);

    // Deleting an index is a GET with its arguments in the query, unlike the deletes of projects
    // and units, which are POSTs with a body.
    EXPECT_EQ(c.get("/v1/index/deleteIndex", {{"projectCode", project}, {"unitCode", unit}}).status, 200);
    EXPECT_EQ(c.get("/v1/index/deleteIndex", {{"projectCode", project}, {"unitCode", unit}}).code(),
              "IndexNotFound");
}

TEST_F(ServiceTest, InstanceIsClosedUntilOrdered) {
    auto c = client();
    EXPECT_EQ(c.get("/v1/usage/instance/getInstanceStatus").data()["status"], "notOpened");
    EXPECT_EQ(c.get("/v1/usage/instance/getInstanceInfo").code(), "InstanceNotOpened");
    // Opening takes an empty body, which project creation refuses as MissingBody; hence postText
    // and not post.
    auto opened = c.postText("/v1/order/instance/open", "");
    ASSERT_EQ(opened.status, 200) << opened.envelope.dump();
    EXPECT_EQ(opened.data()["status"], "running");
    EXPECT_EQ(c.postText("/v1/order/instance/open", "").code(), "InstanceAlreadyOpened");
    createProject(c, "web");
    auto info = c.get("/v1/usage/instance/getInstanceInfo");
    EXPECT_EQ(info.data()["instanceId"], opened.data()["instanceId"]);
    // The count follows the projects as they are now: this one was created after the instance was
    // opened.
    EXPECT_EQ(info.data()["projectCount"], 1);
    EXPECT_EQ(c.get("/v1/usage/instance/getInstanceStatus").data()["status"], "running");
    // Instances are per region.
    EXPECT_EQ(client("AK1", "r2").get("/v1/usage/instance/getInstanceStatus").data()["status"], "notOpened");
}

TEST_F(ServiceTest, TenantsAndRegionsAreKeptApart) {
    auto a = client("AK1", "r1");
    auto code = createProject(a, "shared-name");
    auto b = client("AK2", "r1");
    // The other tenant gets the answer for a code that does not exist, so it cannot learn that the
    // project is there.
    EXPECT_EQ(b.get("/v1/project/get", {{"projectCode", code}}).code(), "ProjectNotFound");
    EXPECT_EQ(b.post("/v1/project/delete", {{"projectCode", code}}).status, 404);
    // Names have to be unique only within a tenant, so the second tenant may take a name the first
    // already uses.
    EXPECT_EQ(createProject(b, "shared-name").empty(), false);
    auto otherRegion = client("AK1", "r2");
    EXPECT_EQ(projectCount(otherRegion), 0);
    // Still 1: neither the other tenant's delete nor its project of the same name reached this
    // tenant.
    EXPECT_EQ(projectCount(a), 1);
}

TEST_F(ServiceTest, BadInputIsRefusedAndChangesNothing) {
    auto c = client();
    // The witness: at the end of the test it has to be the only project left.
    createProject(c, "keep");
    // The name only labels a failure. Query and body are kept as raw text, so that a row can hold
    // input a JSON or query builder could not produce.
    struct Case {
        const char* name;
        std::string method, path, query, body;
        int status;
        const char* code;
    };
    // The brackets balance, so this is well-formed JSON, nested 40 deep.
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    const Case cases[] = {
        {"malformed JSON", "POST", "/v1/project/create", "", R"({"projectName": "a",})", 400, "InvalidJson"},
        {"not an object", "POST", "/v1/project/create", "", R"(["a"])", 400, "InvalidJson"},
        {"deep nesting", "POST", "/v1/project/create", "", deep, 400, "InvalidJson"},
        {"empty body", "POST", "/v1/project/create", "", "", 400, "MissingBody"},
        {"wrong type", "POST", "/v1/project/create", "", R"({"projectName": 5})", 400, "InvalidParameter"},
        {"missing member", "POST", "/v1/project/create", "", R"({"description": "x"})", 400, "MissingParameter"},
        {"unknown member", "POST", "/v1/project/create", "", R"({"projectname": "x"})", 400, "UnknownParameter"},
        {"line break in name", "POST", "/v1/project/create", "", R"({"projectName": "a\nb"})", 400,
         "InvalidParameter"},
        {"comma in name", "POST", "/v1/project/create", "", R"({"projectName": "a,b"})", 400, "InvalidParameter"},
        // The C1 controls are control characters too.
        {"next line in name", "POST", "/v1/project/create", "", R"({"projectName": "a\u0085b"})", 400,
         "InvalidParameter"},
        {"control sequence introducer in alias", "POST", "/v1/project/renameProject", "",
         R"({"projectCode": "p", "aliasName": "a\u009bb"})", 400, "InvalidParameter"},
        {"C1 control in description", "POST", "/v1/project/create", "",
         R"({"projectName": "d", "description": "a\u0090b"})", 400, "InvalidParameter"},
        {"name too long", "POST", "/v1/project/create", "", R"({"projectName": ")" + std::string(65, 'x') + "\"}",
         400, "InvalidParameter"},
        {"ttl out of range", "POST", "/v1/unit/updateTtl", "", R"({"unitCode": "u", "ttlDays": 0})", 400,
         "InvalidParameter"},
        {"ttl left out", "POST", "/v1/unit/updateTtl", "", R"({"unitCode": "u"})", 400, "MissingParameter"},
        {"query on a POST", "POST", "/v1/project/create", "projectName=x", R"({"projectName": "x"})", 400,
         "UnknownParameter"},
        {"unknown query key", "GET", "/v1/project/get", "extra=1&projectCode=x", "", 400, "UnknownParameter"},
        {"duplicate query key", "GET", "/v1/project/get", "projectCode=x&projectCode=y", "", 400,
         "DuplicateParameter"},
        {"invalid UTF-8", "GET", "/v1/project/getCodeByName", "projectName=%FF", "", 400, "InvalidParameter"},
        {"empty code", "GET", "/v1/project/get", "projectCode=", "", 400, "InvalidParameter"},
        {"unknown path", "GET", "/v1/project/nothing", "", "", 404, "NotFound"},
        {"wrong method", "GET", "/v1/project/create", "", "", 405, "MethodNotAllowed"},
    };
    for (const auto& k : cases) {
        auto answer = c.send(k.method, k.path, k.query, k.body);
        EXPECT_EQ(answer.status, k.status) << k.name << ": " << answer.envelope.dump();
        EXPECT_EQ(answer.code(), k.code) << k.name << ": " << answer.envelope.dump();
        EXPECT_TRUE(answer.envelope.contains("requestId")) << k.name;
    }
    {
        // A body over the limit is the front's to refuse, before the service sees it.
        auto answer = socketClient().send("POST", "/v1/project/create", "", std::string(70 * 1024, ' '));
        // The body is 70 * 1024 = 71,680 blanks, which is no JSON either. A 413 instead of a 400
        // shows that the size is judged before the content, and the refusal still comes in the
        // usual envelope.
        EXPECT_EQ(answer.status, 413) << answer.envelope.dump();
        EXPECT_EQ(answer.code(), "PayloadTooLarge") << answer.envelope.dump();
        EXPECT_TRUE(answer.envelope.contains("requestId"));
    }
    auto list = c.get("/v1/project/list");
    EXPECT_EQ(list.data()["total"], 1);
    EXPECT_EQ(list.data()["list"][0]["projectName"], "keep");
}

TEST_F(ServiceTest, ConcurrentWritersLoseNothingAndNamesStayUnique) {
    constexpr int writers = 8;
    constexpr int perWriter = 10;
    std::vector<std::future<int>> done;
    for (int w = 0; w < writers; ++w) {
        // The async policy gives each writer its own thread. Without it the calls could be
        // deferred until get() and run one after another, with no race at all. The writer's number
        // is captured by value because the loop goes on changing it.
        done.push_back(std::async(std::launch::async, [this, w] {
            auto c = client();
            int created = 0;
            for (int i = 0; i < perWriter; ++i) {
                // A created project adds 1, a failed one 0.
                created += !createProject(c, "p-" + std::to_string(w) + "-" + std::to_string(i)).empty();
            }
            // Every writer races for the same name too: exactly one may win it.
            return created + (c.post("/v1/project/create", {{"projectName", "contested"}}).status == 200 ? 1000 : 0);
        }));
    }
    int total = 0;
    for (auto& f : done) total += f.get();
    // The 1000 keeps the two results apart in one sum: 8 * 10 = 80 own projects and one winner
    // make 1080. Two winners would give 2080, no winner 80, and a lost project 1079.
    EXPECT_EQ(total, writers * perWriter + 1000);
    auto c = client();
    // The answers alone do not prove that anything was stored, so the count is read back: 80 own
    // projects and the contested one make 81.
    EXPECT_EQ(projectCount(c), writers * perWriter + 1);
}

// Below the floor of free space only what adds data is refused: reads, deletes and small changes
// keep working, so that the operator can make room through the API.
TEST_F(ServiceTest, BelowTheFloorOfFreeSpaceOnlyAdditionsAreRefused) {
    // The floor is changed while the service is down, so that the next start takes it up.
    stop();
    // 2 to the power of 50 bytes is 1024 TiB. The 1 has to be 64 bits wide, because an int cannot
    // be shifted that far.
    minFreeBytes = std::uint64_t{1} << 50;  // more than any disk here has free
    start();
    auto c = client();
    // Both creations have to succeed below the floor: they are the small changes that stay
    // allowed, and the refused calls need a real unit to name.
    auto project = createProject(c, "web");
    auto unit = createUnit(c, project, "nginx");
    const std::pair<const char*, Json> additions[] = {
        {"/v1/index/createIndex", {{"projectCode", project}, {"unitCode", unit}, {"fullTextIndex", true},
                                   {"fields", {{{"dataType", "double"}, {"fieldName", "status"}}}}}},
        {"/v1/dataDownload/create", {{"unitCode", unit}, {"from", 0}, {"to", 10}}},
    };
    for (const auto& [path, body] : additions) {
        auto refused = c.post(path, body);
        EXPECT_EQ(refused.status, 507) << path;
        EXPECT_EQ(refused.code(), "InsufficientStorage") << path;
        // The message has to name the option that sets the floor, so that the operator knows what
        // to change.
        EXPECT_NE(refused.envelope["message"].get<std::string>().find("--min-free-space"), std::string::npos);
    }
    // Records go through send because the body is one JSON object per line and the unit is named
    // in the query.
    auto records = c.send("POST", "/v1/local/putLogs", "unitCode=" + unit, "{\"time\":1,\"m\":\"x\"}\n");
    EXPECT_EQ(records.status, 507);
    EXPECT_EQ(c.get("/v1/unit/get", {{"unitCode", unit}}).status, 200);
    EXPECT_EQ(c.post("/v1/unit/delete", {{"projectCode", project}, {"unitCode", unit}}).status, 200);
    EXPECT_EQ(projectCount(c), 1);
}

TEST_F(ServiceTest, ARequestIdStaysSpentAcrossARestart) {
    auto c = client();
    // The last argument fixes the request id. The first use is accepted and spends it, even though
    // the request is only a read.
    EXPECT_EQ(c.send("GET", "/v1/project/count", "", "", "captured-id").status, 200);
    EXPECT_EQ(c.send("GET", "/v1/project/count", "", "", "captured-id").code(), "ReplayedRequest");
    stop();
    start();
    // Both the client and the service are new here, so the refusal can only come from ids kept
    // outside the running service.
    auto replay = client().send("GET", "/v1/project/count", "", "", "captured-id");
    EXPECT_EQ(replay.status, 409);
    EXPECT_EQ(replay.code(), "ReplayedRequest");
}

TEST_F(ServiceTest, SignedReadsDoNotWaitForALongWrite) {
    // Stands for a reindex or a unit delete holding the database's writer for a long time.
    std::promise<void> holding;
    // The lambdas refer to locals of this test, which is sound because the future is declared
    // after the promise: if the test leaves early, its destructor waits for the thread before the
    // promise goes away.
    auto longWrite = std::async(std::launch::async, [&] {
        return db->write([&](Connection&) -> Result<bool> {
            holding.set_value();
            std::this_thread::sleep_for(3s);
            return true;
        });
    });
    // Returns only once the write callback is running. Without this wait the reads could finish
    // before the writer is taken, and the test would pass without proving anything.
    holding.get_future().wait();
    auto c = client();
    for (int i = 0; i < 3; ++i) {
        auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(projectCount(c), 0);
        // A read queued behind the writer would wait out most of the 3 seconds and break this
        // bound. The restart test shows that a read also spends its request id, so that step must
        // not wait for the writer either.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    }
    EXPECT_TRUE(longWrite.get().ok());
}

TEST_F(ServiceTest, StateSurvivesARestart) {
    auto c = client();
    auto project = createProject(c, "durable");
    auto unit = createUnit(c, project, "nginx");
    stop();
    start();
    auto again = client();
    // The unit is found by its own code and still names its project, so the link between the two
    // has survived as well as the records.
    EXPECT_EQ(again.get("/v1/unit/get", {{"unitCode", unit}}).data()["projectCode"], project);
    EXPECT_EQ(projectCount(again), 1);
}

}  // namespace
}  // namespace local::testing
