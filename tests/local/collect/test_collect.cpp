// The collectors' protocols read into record lines: which items a bulk body holds and which are
// refused, the member each source field becomes, the same records from OTLP's two encodings, and
// the push API's streams.
#include <gtest/gtest.h>

#include <otlp_logs.pb.h>
#include <push.pb.h>
#include <snappy.h>

#include "local/collect/bulk.h"
#include "local/collect/loki.h"
#include "local/collect/otlp.h"
#include "local/collect/plain_text.h"
#include "local/records/record.h"

namespace local {
namespace {

constexpr std::int64_t arrival = 1714560000123456789;  // 2024-05-01T10:40:00.123456789Z
constexpr const char* arrivalText = "2024-05-01T10:40:00.123456789Z";

// Reads a line back for comparison, and on the way checks it with the store's own parser, so a
// test that compares members through this also proves the line could be stored.
Json parsedLine(const std::string& line) {
    // Every line made must be a record the store takes.
    auto record = parseRecord(line);
    EXPECT_TRUE(record.ok()) << line << ": " << (record.ok() ? "" : record.error());
    return Json::parse(line);
}

TEST(CollectedTest, TimesKeepTheirNanoseconds) {
    EXPECT_EQ(nanosText(arrival), arrivalText);
    EXPECT_EQ(nanosText(0), "1970-01-01T00:00:00.000000000Z");
    EXPECT_EQ(nanosText(1000000001), "1970-01-01T00:00:01.000000001Z");
    EXPECT_TRUE(usableNanos(0));
    // The date as the C library writes it, over days of every month of many years, leap days included.
    for (std::int64_t seconds = 0; seconds < 9000000000; seconds += 86400 * 17 + 3599) {
        std::string expected = isoTime(seconds);
        // isoTime gives whole seconds ending in Z; the fraction goes in just before that last
        // character.
        expected.insert(expected.size() - 1, ".000000042");
        ASSERT_EQ(nanosText(seconds * 1000000000 + 42), expected) << seconds;
    }
    EXPECT_FALSE(usableNanos(-1));
    // The limit is in milliseconds, hence the factor, and is itself already out of range.
    EXPECT_FALSE(usableNanos(recordTimeLimitMs * 1000000));
}

TEST(CollectedTest, LevelsFromNamesAndNumbers) {
    // Letter case is ignored, and a name with no known meaning, such as "custom", passes through
    // unchanged.
    const std::pair<const char*, const char*> names[] = {
        {"INFO", "info"},  {"Warning", "warn"}, {"err", "error"},       {"CRIT", "fatal"}, {"emerg", "fatal"},
        {"notice", "info"}, {"DEBUG", "debug"}, {"informational", "info"}, {"custom", "custom"},
    };
    for (const auto& [name, level] : names) EXPECT_EQ(levelOfName(name), level) << name;
    // OTLP gives each level four numbers, so 9 to 12 are info and 13 is the first warn. The pairs
    // test both ends of some of those ranges.
    const std::pair<int, const char*> numbers[] = {{1, "trace"}, {5, "debug"}, {9, "info"}, {12, "info"},
                                                   {13, "warn"}, {17, "error"}, {21, "fatal"}, {24, "fatal"}};
    for (const auto& [number, level] : numbers) EXPECT_EQ(levelOfSeverityNumber(number), level) << number;
    // 0 means that no severity was given, and 25 is past the last number; neither yields a level.
    EXPECT_FALSE(levelOfSeverityNumber(0));
    EXPECT_FALSE(levelOfSeverityNumber(25));
}

TEST(CollectedTest, RecordLinesReplaceInvalidUtf8KeepNulAndRefuseWhatIsTooLargeOrDeep) {
    // The text is joined from pieces because a C string would end at the NUL, and a "b" right
    // after \xff would be read as part of the hex escape.
    auto line = recordLine(Json{{"time", 1}, {"m", std::string("a\xff") + std::string(1, '\0') + "b"}}, {});
    ASSERT_TRUE(line.ok());
    // The invalid byte becomes U+FFFD, which is EF BF BD in UTF-8, the NUL is written as an
    // escape, and the members come out sorted by name.
    EXPECT_EQ(*line, "{\"m\":\"a\xEF\xBF\xBD\\u0000b\",\"time\":1}");
    EXPECT_TRUE(parseRecord(*line).ok());
    EXPECT_FALSE(recordLine(Json{{"time", 1}, {"m", std::string(100, 'x')}}, CollectLimits{64}).ok());
    Json deep = 1;
    // Forty arrays one inside the other, refused under the default limits although the line is
    // short.
    for (int i = 0; i < 40; ++i) deep = Json::array({deep});
    EXPECT_FALSE(recordLine(Json{{"time", 1}, {"d", deep}}, {}).ok());
    // The check works on raw text, before any parsing, so it must also cope with brackets that
    // never close.
    EXPECT_TRUE(nestsDeeperThan(std::string(100000, '['), 32));
    // Brackets inside a string are not nesting: this text is one object deep.
    EXPECT_FALSE(nestsDeeperThan(R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})", 2));
}

TEST(BulkTest, TimeOfADocument) {
    struct Case {
        const char* document;
        Json time;
        Json original;  // the time_original member, null when there is none
    };
    // A number in @timestamp is read as milliseconds and a number in time as seconds, so
    // 1714560000250 gives 10:40:00.250 in the first. @timestamp wins over time, and a time that
    // was replaced moves to time_original. When neither can be used the arrival time stands in, so
    // a document is not lost over its time.
    const Case cases[] = {
        {R"({"@timestamp":"2024-05-01T12:00:00.123456789+02:00"})", "2024-05-01T12:00:00.123456789+02:00", nullptr},
        {R"({"@timestamp":1714560000250})", "2024-05-01T10:40:00.250000000Z", nullptr},
        {R"({"time":1714560000.5})", 1714560000.5, nullptr},
        {R"({"time":"2024-05-01T10:40:00Z"})", "2024-05-01T10:40:00Z", nullptr},
        {R"({"@timestamp":"2024-05-01T10:40:00Z","time":"other"})", "2024-05-01T10:40:00Z", "other"},
        {R"({"time":1714560000000})", arrivalText, 1714560000000},  // milliseconds are not seconds
        {R"({"@timestamp":"yesterday"})", arrivalText, nullptr},
        {R"({"message":"no time"})", arrivalText, nullptr},
    };
    for (const auto& c : cases) {
        Json record = bulkRecord(Json::parse(c.document), arrival);
        EXPECT_EQ(record["time"], c.time) << c.document;
        // The default of null makes a missing member compare equal to the table's null.
        EXPECT_EQ(record.value("time_original", Json()), c.original) << c.document;
        EXPECT_TRUE(parseRecord(record.dump()).ok()) << c.document;
    }
}

TEST(BulkTest, EachItemIsReadOrRefusedOnItsOwn) {
    // As shippers send them: rsyslog with _type, a create, the path's index, and refusals.
    std::string body =
        R"({"index":{"_index":"web","_type":"events"}})" "\n"
        R"({"@timestamp":"2024-05-01T10:40:00Z","message":"one","host":"h1","level":"warning"})" "\r\n"
        "\n"
        R"({"create":{}})" "\n"
        R"({"message":"two"})" "\n"
        R"({"index":{"_index":"web"}})" "\n"
        R"(not json)" "\n"
        R"({"index":{"_index":"web"}})" "\n"
        R"([1,2])" "\n"
        R"({"delete":{"_index":"web","_id":"1"}})" "\n"
        R"({"update":{"_index":"web","_id":"1"}})" "\n"
        R"({"doc":{}})" "\n"
        R"({"index":{"_index":"web"}})" "\n"
        R"({"message":")" + std::string(200, 'x') + "\"}\n";
    // The limit of 150 bytes is there for the last document, whose 200 letters should give 413
    // while the items before it are unaffected.
    auto items = readBulk(body, "from-path", arrival, CollectLimits{150});
    ASSERT_TRUE(items.ok()) << items.error().message;
    struct Expected {
        const char* action;
        const char* index;
        int status;
    };
    // Seven items in the order of the body; status 0 marks one that can be stored. The blank line
    // makes no item. A delete has no document, but an update does, so its {"doc":{}} has to be
    // consumed with it and not taken for the next action.
    const Expected expected[] = {{"index", "web", 0},  {"create", "from-path", 0}, {"index", "web", 400},
                                 {"index", "web", 400}, {"delete", "web", 400},     {"update", "web", 400},
                                 {"index", "web", 413}};
    ASSERT_EQ(items->size(), std::size(expected));
    for (std::size_t i = 0; i < items->size(); ++i) {
        const auto& item = (*items)[i];
        EXPECT_EQ(item.action, expected[i].action) << i;
        EXPECT_EQ(item.index, expected[i].index) << i;
        EXPECT_EQ(item.status, expected[i].status) << i << ": " << item.reason;
        // An item holds either a line or a refusal, never both.
        EXPECT_EQ(item.line.empty(), item.status != 0) << i;
        if (item.status != 0) {
            EXPECT_FALSE(item.reason.empty()) << i;
        }
    }
    Json first = parsedLine((*items)[0].line);
    // @timestamp stays in the record beside the time made from it, and "warning" is written in its
    // short form.
    EXPECT_EQ(first, Json::parse(R"({"@timestamp":"2024-05-01T10:40:00Z","time":"2024-05-01T10:40:00Z",
                                     "message":"one","host":"h1","level":"warn"})"));
    EXPECT_EQ(parsedLine((*items)[1].line)["time"], arrivalText);
}

TEST(BulkTest, TheUnitOfAnActionLine) {
    // Read without the JSON reader where the metadata is flat, with it otherwise: the same units.
    struct Case {
        const char* line;
        const char* action;
        const char* index;
    };
    const Case cases[] = {
        {R"({"index":{"_index":"web","_type":"events"}})", "index", "web"},
        {R"( { "create" : { "_id" : 5 , "_index" : "a" , "_index" : "b" } } )", "create", "b"},
        {R"({"index":{"_index":"a","_index":7}})", "index", "path"},
        {R"({"index":{"_index":"caf\u00e9"}})", "index", "caf\xC3\xA9"},
        {R"({"index":{"_index":"x","routing":{"a":1}}})", "index", "x"},
        {R"({"index":{"pipeline":null,"require_alias":true,"version":-1.5e2}})", "index", "path"},
        {R"({"delete":{"_index":"web","_id":"1"}})", "delete", "web"},
    };
    for (const auto& c : cases) {
        // A delete stands alone; a {} after it would be read as another action line and spoil the
        // body.
        std::string body = std::string(c.line) + "\n" + (std::string_view(c.action) == "delete" ? "" : "{}\n");
        auto items = readBulk(body, "path", arrival, {});
        ASSERT_TRUE(items.ok()) << c.line << ": " << items.error().message;
        ASSERT_EQ(items->size(), 1u) << c.line;
        EXPECT_EQ(items->front().action, c.action) << c.line;
        EXPECT_EQ(items->front().index, c.index) << c.line;
    }
    // Two actions in one object, text after the object, metadata that is no object, and an object
    // left open. In these the pairing of lines can no longer be relied on, so the body is refused
    // and not just the item.
    for (const char* line : {R"({"index":{"_index":"a"},"create":{}})", R"({"index":{"_index":"a"}} x)",
                             R"({"index":["a"]})", R"({"index":{"_index":"a"})"}) {
        EXPECT_FALSE(readBulk(std::string(line) + "\n{}\n", "path", arrival, {}).ok()) << line;
    }
}

TEST(BulkTest, BodiesThatAreNotPairsAreRefusedWhole) {
    // Unlike a bad document, which costs one item, a bad action line or a missing document leaves
    // it unclear what belongs to what. A body with no action at all is refused too.
    const char* bodies[] = {
        "",
        "\n\n",
        "{\"index\":{}}\n",                      // no document after its action
        "{\"message\":\"a document first\"}\n{}\n",  // not an action
        "{\"index\":{},\"create\":{}}\n{}\n",   // two actions in one line
        "[\n",
        "{\"index\":[]}\n{}\n",
    };
    for (const char* body : bodies) EXPECT_FALSE(readBulk(body, "u", arrival, {}).ok()) << body;
}

TEST(BulkTest, TheOnePassReaderWritesTheLineTheJsonValueMakes) {
    // Documents of the common shape: the line made in one pass is the general path's, byte for byte.
    const char* flat[] = {
        R"({"@timestamp":"2024-05-01T10:40:00Z","message":"m","host":"h","status":200,"level":"WARNING"})",
        R"( { "b" : 1 , "a" : -2 , "c" : true , "d" : false , "e" : null } )",
        R"({"@timestamp":1714560000250.5,"time":"other","time_original":"kept?"})",
        R"({"time":1714560000.50,"ratio":1.50,"big":1e3,"neg":-0.0,"small":2.5E-3})",
        R"({"time":1714560000000,"x":1})",
        R"({"time":true})",
        R"({"level":7,"a":"first","a":"last","@timestamp":"not a time"})",
        R"({"@timestamp":-5,"time":"2024-05-01T10:40:00+02:00"})",
        R"({"":"empty name","zz":123456789012345678})",
        R"({})",
    };
    for (const char* document : flat) {
        auto fast = flatBulkRecordLine(document, arrival, {});
        // An optional around a result: empty means "not my kind of document", which is different
        // from a document that was read and refused.
        ASSERT_TRUE(fast.has_value()) << document;
        auto general = recordLine(bulkRecord(Json::parse(document), arrival), {});
        ASSERT_TRUE(fast->ok() && general.ok()) << document;
        EXPECT_EQ(**fast, *general) << document;
    }
    // Everything else is left to the general reader, which gives the user its own reasons.
    const char* others[] = {
        R"({"m":"an \"escape\""})", "{\"m\":\"caf\xC3\xA9\"}", R"({"m":{"nested":1}})", R"({"m":[1]})",
        R"({"n":-0})", R"({"n":0123})", R"({"n":1234567890123456789})", R"({"n":1e999})", R"({"m":1,})",
        R"({"m":1} x)", R"([1])", R"("text")", "\xEF\xBB\xBF{}", R"({"m":tru})", R"({"m")",
    };
    for (const char* document : others) EXPECT_FALSE(flatBulkRecordLine(document, arrival, {}).has_value()) << document;
    // A line over the limit is refused as the general path refuses it.
    auto tooLong = flatBulkRecordLine(R"({"message":"0123456789"})", arrival, CollectLimits{40});
    // The reader did handle the document, so the optional is filled, and the refusal is inside it.
    ASSERT_TRUE(tooLong.has_value() && !tooLong->ok());
    EXPECT_EQ(tooLong->error().message, recordLine(Json{{"message", "0123456789"}, {"time", arrivalText}},
                                                   CollectLimits{40}).error().message);
}

// One OTLP request built with the protobuf messages, and the same request in OTLP's JSON.
ravix_otlp::ExportLogsServiceRequest protobufRequest() {
    ravix_otlp::ExportLogsServiceRequest request;
    auto* resourceLogs = request.add_resource_logs();
    auto* service = resourceLogs->mutable_resource()->add_attributes();
    service->set_key("service.name");
    service->mutable_value()->set_string_value("checkout");
    auto* host = resourceLogs->mutable_resource()->add_attributes();
    host->set_key("host.name");
    host->mutable_value()->set_string_value("box-1");
    auto* pid = resourceLogs->mutable_resource()->add_attributes();
    pid->set_key("process.pid");
    pid->mutable_value()->set_int_value(42);
    auto* scopeLogs = resourceLogs->add_scope_logs();
    scopeLogs->mutable_scope()->set_name("cart");

    auto* first = scopeLogs->add_log_records();
    first->set_time_unix_nano(1714560000123456789ull);
    // One second after the record's own time, so a reader that preferred the observed time would
    // show up in the expected record.
    first->set_observed_time_unix_nano(1714560001000000000ull);
    first->set_severity_number(17);
    first->set_severity_text("ERROR");
    first->mutable_body()->set_string_value("payment failed");
    auto* status = first->add_attributes();
    status->set_key("http.status");
    status->mutable_value()->set_int_value(502);
    // An attribute named like the member that holds the body. It must not overwrite the body, and
    // is expected under "attributes" instead.
    auto* clash = first->add_attributes();
    clash->set_key("message");
    clash->mutable_value()->set_bool_value(true);
    // Raw bytes here, 16 for the trace and 8 for the span below; the record shows them as 32 and
    // 16 hex digits.
    first->set_trace_id(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16));
    first->set_span_id(std::string("\xa0\xa1\xa2\xa3\xa4\xa5\xa6\xa7", 8));

    auto* second = scopeLogs->add_log_records();  // no time: the observed one; a severity number only
    second->set_observed_time_unix_nano(1714560002000000000ull);
    second->set_severity_number(10);
    auto* kv = second->mutable_body()->mutable_kvlist_value()->add_values();
    kv->set_key("list");
    // The array is the same one in both calls, so it ends up with two elements, 1.5 and the bytes
    // "hi", which are "aGk=" in base64.
    kv->mutable_value()->mutable_array_value()->add_values()->set_double_value(1.5);
    kv->mutable_value()->mutable_array_value()->add_values()->set_bytes_value("hi");

    scopeLogs->add_log_records();  // nothing at all: the arrival time
    return request;
}

// Written to vary what OTLP's JSON allows: 64-bit numbers both as strings and as plain numbers,
// ids in hex and not base64, and a member the reader does not know, which it has to skip.
const char* const jsonRequest = R"({"resourceLogs":[{
  "resource":{"attributes":[{"key":"service.name","value":{"stringValue":"checkout"}},
                            {"key":"host.name","value":{"stringValue":"box-1"}},
                            {"key":"process.pid","value":{"intValue":"42"}}]},
  "scopeLogs":[{"scope":{"name":"cart"},"logRecords":[
    {"timeUnixNano":"1714560000123456789","observedTimeUnixNano":1714560001000000000,"severityNumber":17,
     "severityText":"ERROR","body":{"stringValue":"payment failed"},
     "attributes":[{"key":"http.status","value":{"intValue":502}},{"key":"message","value":{"boolValue":true}}],
     "traceId":"0102030405060708090a0b0c0d0e0f10","spanId":"a0a1a2a3a4a5a6a7","unknownField":1},
    {"observedTimeUnixNano":"1714560002000000000","severityNumber":10,
     "body":{"kvlistValue":{"values":[{"key":"list","value":{"arrayValue":{"values":[{"doubleValue":1.5},
                                                                                    {"bytesValue":"aGk="}]}}}]}}},
    {}
  ]}]}]})";

TEST(OtlpTest, BothEncodingsMakeTheSameRecords) {
    auto fromJson = readOtlpJson(jsonRequest, arrival, {});
    ASSERT_TRUE(fromJson.ok()) << fromJson.error().message;
    std::string bytes;
    ASSERT_TRUE(protobufRequest().SerializeToString(&bytes));
    auto fromProtobuf = readOtlpProtobuf(bytes, arrival, {});
    ASSERT_TRUE(fromProtobuf.ok()) << fromProtobuf.error().message;
    // Compared as text, so even the order of members and the form of numbers must agree between
    // the two readers.
    EXPECT_EQ(fromJson->lines, fromProtobuf->lines);
    ASSERT_EQ(fromJson->lines.size(), 3u);
    // service.name and host.name have become app and host, so they are no longer repeated under
    // resource; the pid has no member of its own and stays.
    const Json resource = {{"process.pid", 42}};
    EXPECT_EQ(parsedLine(fromJson->lines[0]),
              (Json{{"time", "2024-05-01T10:40:00.123456789Z"}, {"level", "error"}, {"severity_number", 17},
                    {"message", "payment failed"}, {"app", "checkout"}, {"host", "box-1"}, {"resource", resource},
                    {"scope", "cart"}, {"http.status", 502}, {"attributes", {{"message", true}}},
                    {"trace_id", "0102030405060708090a0b0c0d0e0f10"}, {"span_id", "a0a1a2a3a4a5a6a7"}}));
    // Without a time of its own the record takes the observed one, 1714560002 seconds, which is
    // 10:40:02. Its level comes from the number 10 alone.
    EXPECT_EQ(parsedLine(fromJson->lines[1]),
              (Json{{"time", "2024-05-01T10:40:02.000000000Z"}, {"level", "info"}, {"severity_number", 10},
                    {"message", {{"list", {1.5, "aGk="}}}}, {"app", "checkout"}, {"host", "box-1"},
                    {"resource", resource}, {"scope", "cart"}}));
    EXPECT_EQ(parsedLine(fromJson->lines[2])["time"], arrivalText);
}

TEST(OtlpTest, ReadAsItStreamsTheBodyMakesWhatOneJsonValueMakes) {
    // Collects what a streaming reader could treat differently: escapes next to plain UTF-8, a
    // surrogate pair, a repeated attribute, a null or empty value, a value with two kinds set, an
    // integer past the signed 64-bit range, and unknown members with nesting of their own.
    const std::string records = R"({"timeUnixNano":1714560000123456789,"body":{"stringValue":"caf\u00e9 \"q\" é"},
        "attributes":[{"key":"a","value":{"intValue":-3}},{"key":"a","value":{"doubleValue":2.50}},
                      {"key":"n","value":null},{"key":"both","value":{"intValue":1,"stringValue":"wins"}},
                      {"key":"empty","value":{}},{"key":"big","value":{"intValue":18446744073709551615}}],
        "unknown":{"deep":[1,{"x":null}],"s":"\ud83d\ude00"},"severityNumber":null,"body2":-0.0},
        {"severityText":"Warning","body":{"kvlistValue":{"values":[{"key":"k","value":{"arrayValue":{"values":[
         {"boolValue":false},{"bytesValue":"aGk="},{"intValue":7}]}}}]}}})";
    const std::string requests[] = {
        jsonRequest,
        // The resource and the scope after the records they are for.
        R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[)" + records + R"(],"scope":{"name":"s"}}],
            "resource":{"attributes":[{"key":"host.name","value":{"stringValue":"h"}}]}},{"scopeLogs":null}],
            "other":1})",
        R"( { "resourceLogs" : [ ] } )",
    };
    for (const auto& request : requests) {
        // The first record of jsonRequest makes a line of 305 bytes, so under a limit of 300 it is
        // rejected, and the counts and reasons compared below are not just zero and empty.
        auto streamed = readOtlpJsonAsItStreams(request, arrival, CollectLimits{300});
        ASSERT_TRUE(streamed.has_value()) << request;
        // The general reader builds the whole JSON value first, so the order of members cannot
        // matter to it. That makes it the measure for a reader that meets records before their
        // resource and scope.
        auto full = readOtlpJsonInFull(request, arrival, CollectLimits{300});
        ASSERT_TRUE(full.ok()) << full.error().message;
        EXPECT_EQ(streamed->lines, full->lines) << request;
        EXPECT_EQ(streamed->rejected, full->rejected) << request;
        EXPECT_EQ(streamed->rejectedReason, full->rejectedReason) << request;
    }
    // What it does not expect, it leaves to the general reader: a repeated member, a member of
    // another type, JSON that is not valid.
    const char* leftOver[] = {
        R"({"resourceLogs":[],"resourceLogs":[]})",
        R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"body":{"stringValue":"a","stringValue":"b"}}]}]}]})",
        R"({"resourceLogs":[{"resource":5}]})",
        R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[5]}]}]})",
        R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"timeUnixNano":1.5}]}]}]})",
        R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"body":{"arrayValue":null}}]}]}]})",
        "{\"resourceLogs\":[{\"scopeLogs\":[{\"logRecords\":[{\"body\":{\"stringValue\":\"\xff\"}}]}]}]}",
        R"({"resourceLogs":[]} x)", R"({"resourceLogs":[01]})", R"({"resourceLogs":[-]})",
    };
    for (const char* request : leftOver) EXPECT_FALSE(readOtlpJsonAsItStreams(request, arrival, {})) << request;
}

TEST(OtlpTest, TheRecordLineIsWrittenAsTheRecordsJsonValueWritesIt) {
    // host.name is a number here and a string in plainResource, so both writers have to agree on a
    // host that is not text.
    const Json resource = {{"service.name", "shop"}, {"host.name", 7}, {"z", {{"deep", {1, 2}}}}};
    const Json plainResource = {{"service.name", "shop"}, {"host.name", "web-1"}};
    auto log = [](Json attributes, Json body) {
        OtlpLog made;
        made.attributes = std::move(attributes);
        made.body = std::move(body);
        return made;
    };
    // The second log has attributes named like members of the record itself, message, time and
    // attributes, and "Zeta", whose capital sorts before the small letters. The third has invalid
    // UTF-8 in a name and in a value, and structured values.
    std::vector<OtlpLog> logs = {
        log(Json::object(), nullptr),
        log({{"path", "/a"}, {"status", 200}, {"message", true}, {"time", 1}, {"attributes", "x"}, {"Zeta", 1.5}},
            "GET \"quoted\" caf\xC3\xA9"),
        log({{std::string("bad\xff key"), std::string("bad\xfe value\n")}, {"list", {1, {{"k", nullptr}}}}},
            {{"kv", {{"inner", "v"}}}}),
    };
    // A log points to its resource and does not own it, so the two constants above must outlive
    // the list. The third log is left without one.
    logs[0].resource = &plainResource;
    logs[0].timeNanos = 1714560000123456789;
    logs[0].severityText = "Warning";
    logs[1].resource = &resource;
    logs[1].severityNumber = 21;
    logs[1].traceId = "0102";
    logs[1].spanId = "a0a1";
    logs[1].eventName = "ev\tent";
    logs[1].scope = "cart";
    // 99 lies outside the severity range, so no level can be taken from it.
    logs[2].severityNumber = 99;
    logs[2].observedNanos = 1714560001000000000;
    // The defaults, a small byte limit and a low second limit take both writers through their
    // refusals as well as their normal path.
    for (const CollectLimits& limits : {CollectLimits{}, CollectLimits{120}, CollectLimits{1 << 20, 2}}) {
        for (std::size_t i = 0; i < logs.size(); ++i) {
            auto direct = otlpRecordLine(logs[i], arrival, limits);
            auto general = recordLine(otlpRecord(logs[i], arrival), limits);
            // Whether a line is made at all is compared first, because the line or the message can
            // be read only on the matching side.
            ASSERT_EQ(direct.ok(), general.ok()) << i << " " << limits.maxRecordBytes;
            if (direct.ok()) EXPECT_EQ(*direct, *general) << i;
            else EXPECT_EQ(direct.error().message, general.error().message) << i;
        }
    }
}

TEST(OtlpTest, ARecordTooLargeIsRejectedAndTheRestKept) {
    auto batch = readOtlpJson(R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[
        {"body":{"stringValue":"short"}},{"body":{"stringValue":")" + std::string(300, 'x') + R"("}}]}]}]})",
                              arrival, CollectLimits{200});
    // The request as a whole succeeds. Refusing it would invite the collector to send the good
    // record again along with the bad one.
    ASSERT_TRUE(batch.ok());
    EXPECT_EQ(batch->lines.size(), 1u);
    EXPECT_EQ(batch->rejected, 1);
    // The reason names the option that sets the limit, so whoever reads it in the collector's log
    // knows what to change.
    EXPECT_NE(batch->rejectedReason.find("--max-record-bytes"), std::string::npos);
    auto reply = Json::parse(otlpSuccessJson(*batch));
    // A string and not a number, as protobuf's JSON form writes 64-bit integers.
    EXPECT_EQ(reply["partialSuccess"]["rejectedLogRecords"], "1");
    ravix_otlp::ExportLogsServiceResponse decoded;
    ASSERT_TRUE(decoded.ParseFromString(otlpSuccessProtobuf(*batch)));
    EXPECT_EQ(decoded.partial_success().rejected_log_records(), 1);
    // With nothing rejected the reply leaves partialSuccess out altogether, which is an empty
    // object in JSON and no bytes at all in protobuf.
    EXPECT_EQ(otlpSuccessJson(OtlpBatch{}), "{}");
    EXPECT_TRUE(otlpSuccessProtobuf(OtlpBatch{}).empty());
}

TEST(OtlpTest, MalformedRequestsAreRefusedWhole) {
    const char* bodies[] = {
        "", "[]", "not json", R"({"resourceLogs":{}})", R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[
        {"timeUnixNano":"soon"}]}]}]})",
        R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"severityText":5}]}]}]})",
    };
    // A wrong type anywhere in the structure, even in one field of one record, fails the body;
    // nothing is kept from it.
    for (const char* body : bodies) EXPECT_FALSE(readOtlpJson(body, arrival, {}).ok()) << body;
    // Each of these bytes says that another follows, so the first field's tag never ends.
    EXPECT_FALSE(readOtlpProtobuf("\xff\xff\xff", arrival, {}).ok());
    // A missing resourceLogs is an empty request, which is valid, whereas one of the wrong type
    // above is not.
    auto empty = readOtlpJson("{}", arrival, {});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->lines.empty());
}

TEST(LokiTest, StreamsBecomeRecordsOfTheirUnit) {
    // The label ravix_unit chooses the unit and is left out of the record. A label named message
    // clashes with the log line and goes under "labels". The optional third element of a value
    // holds more members for that one line.
    auto streams = readLokiJson(R"({"streams":[
        {"stream":{"app":"shop","level":"WARNING","ravix_unit":"web","message":"a label"},
         "values":[["1714560000123456789","first line"],["1714560001000000000","second",{"trace":"t1"}]]},
        {"stream":{},"values":[["0","at 1970"]]}]})",
                                arrival, {});
    ASSERT_TRUE(streams.ok()) << streams.error().message;
    ASSERT_EQ(streams->size(), 2u);
    EXPECT_EQ((*streams)[0].unit, "web");
    // A stream without the label gets an empty unit, which leaves the choice to the caller.
    EXPECT_EQ((*streams)[1].unit, "");
    ASSERT_EQ((*streams)[0].lines.size(), 2u);
    EXPECT_EQ(parsedLine((*streams)[0].lines[0]),
              (Json{{"time", "2024-05-01T10:40:00.123456789Z"}, {"message", "first line"}, {"app", "shop"},
                    {"level", "warn"}, {"labels", {{"message", "a label"}}}}));
    EXPECT_EQ(parsedLine((*streams)[0].lines[1])["trace"], "t1");
    // Zero is a time like any other and is not taken to mean that none was given.
    EXPECT_EQ(parsedLine((*streams)[1].lines[0])["time"], "1970-01-01T00:00:00.000000000Z");
}

TEST(LokiTest, MalformedPushesAreRefusedWhole) {
    // Among them a value without a line, a time that is no number, a line that is no string, extra
    // members that are no object, and a stream whose values are missing.
    const char* bodies[] = {
        "", "{}", R"({"streams":{}})", R"({"streams":[{"stream":{}}]})",
        R"({"streams":[{"values":[["1"]]}]})", R"({"streams":[{"values":[["soon","line"]]}]})",
        R"({"streams":[{"values":[["1",2]]}]})", R"({"streams":[{"values":[["1","l",[]]]}]})",
        R"({"streams":[{"stream":[],"values":[]}]})",
    };
    for (const char* body : bodies) EXPECT_FALSE(readLokiJson(body, arrival, {}).ok()) << body;
}

TEST(PlainTextTest, TimeFromTheLinesStamp) {
    // ISO stamps are kept as written, zone included; the others are turned into UTC, so 12:40 at
    // +0200 becomes 10:40. A syslog stamp has no year: it takes the arrival's, unless that would
    // put it ahead of the arrival, so Dec 31 read in May 2024 is in 2023. A stamp that is not
    // quite right counts as none.
    const std::pair<const char*, const char*> cases[] = {
        {"2024-05-01T10:40:00.123Z GET /", "2024-05-01T10:40:00.123Z"},
        {"2024-05-01 10:40:00+02:00 blank for the T", "2024-05-01 10:40:00+02:00"},
        {"May  1 10:40:00 host app[1]: padded day", "2024-05-01T10:40:00Z"},
        {"Dec 31 23:59:59 host app: last year's", "2023-12-31T23:59:59Z"},  // ahead of the load time
        {"127.0.0.1 - frank [01/May/2024:12:40:00 +0200] \"GET / HTTP/1.1\" 200 2326", "2024-05-01T10:40:00Z"},
        {"no stamp at all", arrivalText},
        {"2024-13-01T00:00:00Z a month that is none", arrivalText},
        {"Foo  1 10:40:00 not a month", arrivalText},
        {"[01/May/2024:12:40:00 0200] no sign in the zone", arrivalText},
    };
    for (const auto& [line, time] : cases) {
        Json record = plainTextRecord(line, arrival);
        // The message is the whole line with its stamp, so nothing is lost if the stamp was read
        // wrongly.
        EXPECT_EQ(record, (Json{{"time", time}, {"message", line}})) << line;
        EXPECT_TRUE(parseRecord(record.dump()).ok()) << line;
    }
}

TEST(LokiTest, LabelTexts) {
    // Quotes, backslashes and line breaks are escaped inside a value, an = there is plain text,
    // and one comma may follow the last label.
    const std::pair<const char*, Json> cases[] = {
        {R"({app="shop", level="info"})", {{"app", "shop"}, {"level", "info"}}},
        {R"( { } )", Json::object()},
        {R"({msg="a \"quoted\" \\ line\nnext",_x1="="})", {{"msg", "a \"quoted\" \\ line\nnext"}, {"_x1", "="}}},
        {R"({a="1",})", {{"a", "1"}}},
    };
    for (const auto& [text, labels] : cases) {
        auto parsed = parseLabelText(text);
        ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error().message;
        EXPECT_EQ(*parsed, labels) << text;
    }
    // Missing braces, quotes or commas, a name that starts with a digit, and text after the
    // closing brace.
    const char* refused[] = {"", "app=\"x\"", "{app=x}", "{1a=\"x\"}", "{a=\"x\"", "{a=\"x\" b=\"y\"}", "{a=\"x\"} z",
                             "{a=\"unterminated}"};
    for (const char* text : refused) EXPECT_FALSE(parseLabelText(text).ok()) << text;
}

// A push request in protobuf, compressed with snappy as clients send it.
std::string pushBody(std::int64_t seconds, const std::string& labels) {
    ravix_push::PushRequest request;
    auto* stream = request.add_streams();
    stream->set_labels(labels);
    auto* entry = stream->add_entries();
    entry->mutable_timestamp()->set_seconds(seconds);
    entry->mutable_timestamp()->set_nanos(123456789);
    entry->set_line("first line");
    auto* pair = entry->add_structured_metadata();
    pair->set_name("trace");
    pair->set_value("t1");
    std::string bytes, compressed;
    request.SerializeToString(&bytes);
    snappy::Compress(bytes.data(), bytes.size(), &compressed);
    return compressed;
}

TEST(LokiTest, ProtobufMakesTheRecordsJsonMakes) {
    auto fromProtobuf = readLokiProtobuf(pushBody(1714560000, R"({app="shop", ravix_unit="web", level="WARNING"})"),
                                         arrival, {});
    ASSERT_TRUE(fromProtobuf.ok()) << fromProtobuf.error().message;
    auto fromJson = readLokiJson(R"({"streams":[{"stream":{"app":"shop","ravix_unit":"web","level":"WARNING"},
        "values":[["1714560000123456789","first line",{"trace":"t1"}]]}]})", arrival, {});
    ASSERT_TRUE(fromJson.ok());
    ASSERT_EQ(fromProtobuf->size(), 1u);
    EXPECT_EQ((*fromProtobuf)[0].unit, "web");
    // The seconds and nanoseconds fields have to combine to the single number that JSON sends as a
    // string.
    EXPECT_EQ((*fromProtobuf)[0].lines, (*fromJson)[0].lines);
    // A time past what a record may hold is the arrival's; a body that decodes too large is refused.
    auto late = readLokiProtobuf(pushBody(std::int64_t{1} << 40, "{}"), arrival, {});
    ASSERT_TRUE(late.ok());
    EXPECT_EQ(parsedLine((*late)[0].lines[0])["time"], arrivalText);
    CollectLimits small;
    // The line and its metadata alone, "first line", "trace" and "t1", are 17 bytes, so the
    // decoded request is over 16 whatever its compressed size.
    small.maxDecodedBytes = 16;
    EXPECT_FALSE(readLokiProtobuf(pushBody(1, "{}"), arrival, small).ok());
    EXPECT_FALSE(readLokiProtobuf("not snappy", arrival, {}).ok());
    // Snappy and protobuf are both in order here; the label text inside is what fails, and it
    // fails the whole push.
    EXPECT_FALSE(readLokiProtobuf(pushBody(1, "{a=1}"), arrival, {}).ok());
}

}  // namespace
}  // namespace local
