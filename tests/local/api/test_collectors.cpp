// The collectors' paths over a socket: the ingestion token and its refusals, a bulk body whose
// items each get their own status, OTLP in both encodings, push JSON, gzip bodies, and the records
// found afterwards by a signed search.
#include <gtest/gtest.h>

#include <otlp_logs.pb.h>
#include <push.pb.h>
#include <snappy.h>

#include "local/auth/ingest_token.h"
#include "local/logs_fixture.h"
#include "support/compress.h"

namespace local::testing {
namespace {

// Each test writes through the collectors' paths with post() and reads back with stored(), which
// goes through the search API instead. A refusal is thus checked twice: by the status returned,
// and by the absence of its records.
class CollectorsTest : public LogsFixture {
protected:
    // The base SetUp must run first, since everything below needs the keys and the running server.
    void SetUp() override {
        LogsFixture::SetUp();
        web = makeUnit("web", false, Json::array());
        // Two units of the same name in the tenant's two regions: the name is ambiguous.
        auto c = client();
        auto project = c.post("/v1/project/create", {{"projectName", "other"}}).data().value("projectCode", "");
        c.post("/v1/unit/create", {{"projectCode", project}, {"unitName", "twin"}});
        auto c2 = client("AK1", "r2");
        auto project2 = c2.post("/v1/project/create", {{"projectName", "other"}}).data().value("projectCode", "");
        c2.post("/v1/unit/create", {{"projectCode", project2}, {"unitName", "twin"}});
        // Another tenant's unit, which AK1's token must not reach.
        auto b = client("AK2");
        auto projectB = b.post("/v1/project/create", {{"projectName", "b"}}).data().value("projectCode", "");
        // This unit bears the same name as AK1's own "web". Finding "web" by name must therefore
        // stay within the token's tenant, and the bulk test has to address this one by its code.
        foreignUnit = b.post("/v1/unit/create", {{"projectCode", projectB}, {"unitName", "web"}})
                          .data()
                          .value("unitCode", "");
        token = ingestToken(*keys.find("AK1"));
    }

    // Sends one request on a connection of its own. The result is false when no reply arrived, so
    // callers check it before they read a status.
    httplib::Result post(const std::string& path, const std::string& body, const std::string& type,
                         httplib::Headers headers = {}) {
        httplib::Client http("127.0.0.1", server->port());
        // A header given by the caller wins, even an empty one, which is how a test sends no
        // usable credential. Headers is a multimap, so adding the token without this check would
        // send two Authorization headers.
        if (!headers.count("Authorization")) headers.emplace("Authorization", "Bearer " + token);
        return http.Post(path, headers, body, type);
    }

    // Returns the records of "web" oldest first; the tests rely on that order when they pick
    // records by position.
    std::vector<Json> stored() {
        auto page = search({web.project, web.unit}, {{"limit", 1000}});
        // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
        // function that returns one.
        EXPECT_EQ(page.status, 200) << page.envelope.dump();
        auto logs = page.data()["logs"];
        return std::vector<Json>(logs.begin(), logs.end());
    }

    UnitCodes web;
    std::string foreignUnit, token;
};

TEST_F(CollectorsTest, BulkItemsEachGetTheirStatusAndOnlyTheAcceptedAreStored) {
    // Action lines and document lines alternate. The "\n" stands outside the raw strings because
    // inside one it would be a backslash and an n, leaving the body a single line.
    std::string body =
        R"({"index":{"_index":"web","_type":"events"}})" "\n"
        R"({"@timestamp":"2024-05-01T10:40:00.5Z","message":"by name"})" "\n"
        R"({"create":{"_index":")" + web.unit + R"("}})" "\n"
        R"({"@timestamp":"2024-05-01T10:40:01Z","message":"by code"})" "\n"
        R"({"index":{"_index":"nope"}})" "\n"
        R"({"@timestamp":"2024-05-01T10:40:02Z"})" "\n"
        R"({"index":{"_index":")" + foreignUnit + R"("}})" "\n"
        R"({"@timestamp":"2024-05-01T10:40:02Z"})" "\n"
        R"({"index":{"_index":"twin"}})" "\n"
        R"({"@timestamp":"2024-05-01T10:40:02Z"})" "\n"
        R"({"index":{}})" "\n"
        R"({"broken")" "\n";
    auto reply = post("/_bulk", body, "application/x-ndjson");
    ASSERT_TRUE(reply);
    // The request as a whole succeeds although four of its six items fail; only "errors" and the
    // items tell.
    ASSERT_EQ(reply->status, 200) << reply->body;
    Json answer = Json::parse(reply->body);
    EXPECT_EQ(answer["errors"], true);
    // In body order: found by name, found by code, unknown, another tenant's, ambiguous,
    // malformed. The foreign unit gets the same 404 as one that does not exist. Each answer sits
    // under the action that was sent, so the second is read from "create".
    const std::pair<const char*, int> expected[] = {{"index", 201}, {"create", 201}, {"index", 404},
                                                    {"index", 404}, {"index", 409}, {"index", 400}};
    ASSERT_EQ(answer["items"].size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const Json& item = answer["items"][i][expected[i].first];
        EXPECT_EQ(item["status"], expected[i].second) << item.dump();
        if (expected[i].second != 201) {
            EXPECT_TRUE(item["error"]["reason"].is_string()) << item.dump();
        }
    }
    auto records = stored();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["message"], "by name");
    // The time comes back under "time" with its fraction as sent, ".5", not padded to nine digits.
    EXPECT_EQ(records[0]["time"], "2024-05-01T10:40:00.5Z");
    EXPECT_EQ(records[1]["message"], "by code");
    // The path names the unit of items whose action does not; gzip is decoded before reading.
    std::string more = "{\"index\":{}}\n{\"@timestamp\":\"2024-05-01T10:40:03Z\",\"message\":\"gzip\"}\n";
    reply = post("/web/_bulk", testsupport::compressed(more), "application/json", {{"Content-Encoding", "gzip"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(Json::parse(reply->body)["errors"], false) << reply->body;
    EXPECT_EQ(stored().size(), 3u);
}

TEST_F(CollectorsTest, EveryPathRefusesAMissingOrWrongCredential) {
    const std::pair<const char*, const char*> paths[] = {
        {"/_bulk", "application/x-ndjson"},
        {"/v1/logs", "application/json"},
        {"/v1/logs", "application/x-protobuf"},
        {"/loki/api/v1/push", "application/json"},
    };
    // An empty value, a token of the right form with a wrong last part, and a key pair sent as
    // Basic, which these paths do not take in place of the token.
    const char* credentials[] = {"", "Bearer rli1.AK1.0000", "Basic QUsxOlNLMQ==" /* AK1:SK1 */};
    for (const auto& [path, type] : paths) {
        for (const char* credential : credentials) {
            // The body names no unit, which an accepted credential would see refused with another
            // status. Getting 401 shows that the credential is judged first.
            auto reply = post(path, "{}", type, {{"Authorization", credential}});
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 401) << path << " " << credential;
            EXPECT_TRUE(reply->has_header("WWW-Authenticate")) << path;
        }
    }
    httplib::Client http("127.0.0.1", server->port());
    auto probe = http.Get("/", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->status, 200);
    EXPECT_EQ(Json::parse(probe->body)["version"]["number"], "8.0.0");
    EXPECT_EQ(http.Head("/", {{"Authorization", "Bearer " + token}})->status, 200);
    EXPECT_TRUE(stored().empty());
}

TEST_F(CollectorsTest, OtlpInBothEncodingsNamesItsUnitAndRefusesAnUnknownOne) {
    // OTLP's JSON form writes 64-bit integers as text, hence the quoted nanoseconds.
    std::string json = R"({"resourceLogs":[{"resource":{"attributes":[
        {"key":"service.name","value":{"stringValue":"checkout"}}]},"scopeLogs":[{"logRecords":[
        {"timeUnixNano":"1714560000123456789","severityNumber":13,"body":{"stringValue":"from json"}}]}]}]})";
    auto reply = post("/v1/logs", json, "application/json", {{"X-Ravix-Unit", "web"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(reply->body, "{}");

    ravix_otlp::ExportLogsServiceRequest request;
    auto* record = request.add_resource_logs()->add_scope_logs()->add_log_records();
    // One second and a few nanoseconds after the JSON record, so this one is found second.
    record->set_time_unix_nano(1714560001000000001ull);
    record->mutable_body()->set_string_value("from protobuf");
    std::string bytes;
    request.SerializeToString(&bytes);
    reply = post("/v1/logs?unit=" + web.unit, testsupport::compressed(bytes), "application/x-protobuf",
                 {{"Content-Encoding", "gzip"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
    // An empty body also parses as a valid protobuf response, so the content type is checked
    // separately.
    EXPECT_EQ(reply->get_header_value("Content-Type"), "application/x-protobuf");
    ravix_otlp::ExportLogsServiceResponse decoded;
    EXPECT_TRUE(decoded.ParseFromString(reply->body));
    EXPECT_FALSE(decoded.has_partial_success());

    // No unit named, an unknown one, a body that is not OTLP: refused whole, in the request's encoding.
    const std::tuple<std::string, std::string, int> refusals[] = {
        {"/v1/logs", json, 400}, {"/v1/logs?unit=nope", json, 404}, {"/v1/logs?unit=web", "[1]", 400}};
    // The first two bodies are valid and fail on the unit alone; the third names a known unit and
    // fails on its body alone.
    for (const auto& [path, body, status] : refusals) {
        reply = post(path, body, "application/json");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, status) << path;
        EXPECT_TRUE(Json::parse(reply->body)["message"].is_string()) << reply->body;
    }
    reply = post("/v1/logs?unit=nope", bytes, "application/x-protobuf");
    ravix_otlp::Status status;
    ASSERT_TRUE(status.ParseFromString(reply->body));
    // 5 is NOT_FOUND among the gRPC status codes, the counterpart of the 404 above.
    EXPECT_EQ(status.code(), 5);

    auto records = stored();
    ASSERT_EQ(records.size(), 2u);
    // The whole record is compared, so an extra field would fail too. 1714560000123456789 ns
    // splits into 1714560000 s, which is 10:40:00, and the fraction .123456789; severity 13
    // becomes "warn" and service.name becomes "app".
    EXPECT_EQ(records[0], (Json{{"time", "2024-05-01T10:40:00.123456789Z"}, {"level", "warn"},
                                {"severity_number", 13}, {"message", "from json"}, {"app", "checkout"}}));
    EXPECT_EQ(records[1]["message"], "from protobuf");
}

TEST_F(CollectorsTest, PushStoresEveryStreamOrNone) {
    // The ravix_unit label only chooses the unit and is not stored; the other label becomes a
    // field of both records.
    std::string body = R"({"streams":[{"stream":{"ravix_unit":"web","level":"error"},
        "values":[["1714560000000000000","one"],["1714560001000000000","two"]]}]})";
    auto reply = post("/loki/api/v1/push", body, "application/json");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 204) << reply->body;
    // One stream names an unknown unit: nothing of the request is stored.
    std::string mixed = R"({"streams":[{"stream":{"ravix_unit":"web"},"values":[["1714560002000000000","three"]]},
        {"stream":{"ravix_unit":"nope"},"values":[["1714560002000000000","four"]]}]})";
    reply = post("/loki/api/v1/push", mixed, "application/json");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
    // Neither a label nor a header names a unit here, which is a 400, unlike the 404 for a name
    // that is not found.
    EXPECT_EQ(post("/loki/api/v1/push", R"({"streams":[{"values":[["1","x"]]}]})", "application/json")->status, 400);
    // Protobuf compressed with snappy, the unit in the header.
    ravix_push::PushRequest request;
    auto* stream = request.add_streams();
    // In protobuf the labels are one text in selector form, not an object as in JSON.
    stream->set_labels(R"({app="shop"})");
    auto* entry = stream->add_entries();
    entry->mutable_timestamp()->set_seconds(1714560003);
    entry->set_line("from protobuf");
    std::string bytes, compressed;
    request.SerializeToString(&bytes);
    // This is snappy's plain block format, and the request carries no Content-Encoding for it.
    snappy::Compress(bytes.data(), bytes.size(), &compressed);
    reply = post("/loki/api/v1/push", compressed, "application/x-protobuf", {{"X-Ravix-Unit", web.unit}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 204) << reply->body;
    auto records = stored();
    // "one", "two" and the protobuf line. Had the valid half of the mixed request been kept,
    // "three" at 10:40:02 would make four and take position 2.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], (Json{{"time", "2024-05-01T10:40:00.000000000Z"}, {"message", "one"}, {"level", "error"}}));
    EXPECT_EQ(records[2], (Json{{"time", "2024-05-01T10:40:03.000000000Z"}, {"message", "from protobuf"},
                                {"app", "shop"}}));
}

}  // namespace
}  // namespace local::testing
