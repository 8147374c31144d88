// The records around one (/v1/local/getLogsAround): exact by the unit's order (time, then the key
// each record was stored under) however many records share a millisecond, cut at the unit's ends,
// deaf to any other unit, and refused as every other signed path refuses.

#include "local/search/search_around.h"
#include "local/logs_fixture.h"

namespace local::testing {
namespace {

// The millisecond that many records share.
constexpr const char* crowdedTime = "1714560010.500";
// The crowd takes the numbers 3 to 302, after the early records 0 to 2 and before the late ones
// 303 to 305. The cases below are worked out from this numbering, and stored() looks through at
// most 1000 records, so the crowd must stay below that.
constexpr int crowd = 300;

class AroundTest : public LogsFixture {
protected:
    // Three records a second before the crowd, `crowd` records in one millisecond, three after.
    // Another unit's records share the crowded millisecond, stored in between.
    void SetUp() override {
        LogsFixture::SetUp();
        codes = makeUnit("around", false, Json::array());
        other = makeUnit("elsewhere", false, Json::array());
        std::string early, crowdedFirst, crowdedRest, late;
        for (int n = 0; n < 3; ++n) early += record(n, "1714560009") + "\n";
        // Numbers 3 to 152 go into the first batch and 153 to 302 into the second, so the unit's
        // records of this one millisecond are stored in two parts.
        for (int n = 3; n < 3 + crowd; ++n) (n < 3 + crowd / 2 ? crowdedFirst : crowdedRest) += record(n, crowdedTime) + "\n";
        // The number doubles as the milliseconds, 1714560011.303 to .305, so the late records have
        // distinct, rising times. This holds only while the numbers have three digits.
        for (int n = 3 + crowd; n < 6 + crowd; ++n) late += record(n, "1714560011." + std::to_string(n)) + "\n";
        ASSERT_EQ(ingest(codes.unit, early).status, 200);
        ASSERT_EQ(ingest(codes.unit, crowdedFirst).status, 200);
        // Negative numbers occur in no expected list, so a record that leaks in from this unit
        // shows up in any comparison.
        ASSERT_EQ(ingest(other.unit, record(-1, crowdedTime) + "\n" + record(-2, crowdedTime)).status, 200);
        ASSERT_EQ(ingest(codes.unit, crowdedRest + late).status, 200);
    }

    // A record as the unit stores it: its number and a time.
    static std::string record(int n, const std::string& time) {
        // The time is pasted in without quotes and so is a JSON number. The words are the same in
        // every record, which leaves "n" alone to tell apart those of one millisecond.
        return R"({"time":)" + time + R"(,"n":)" + std::to_string(n) + R"(,"msg":"same words"})";
    }

    Answer around(const std::string& recordText, const Json& extra = Json::object(), const std::string& ak = "AK1") {
        Json body = {{"projectCode", codes.project}, {"unitCode", codes.unit}, {"record", recordText}};
        // An extra member replaces the default of the same name, which is how a test can send
        // another project's code with this unit's.
        for (const auto& [key, value] : extra.items()) body[key] = value;
        return client(ak).post("/v1/local/getLogsAround", body);
    }

    // The "n" of each record of a list.
    static std::vector<int> numbersOf(const Json& records) {
        std::vector<int> found;
        for (const auto& one : records) found.push_back(one.value("n", -1000));
        return found;
    }

    // Half-open: span(145, 150) gives 145 to 149, and equal ends give an empty list.
    static std::vector<int> span(int from, int to) {
        std::vector<int> out;
        for (int n = from; n < to; ++n) out.push_back(n);
        return out;
    }

    // The record numbered n as a search returns it.
    std::string stored(int n) {
        const Json logs = search(codes, {{"limit", 1000}}).data()["logs"];
        for (const auto& one : logs) {
            if (one.value("n", -1000) == n) return one.dump();
        }
        // ASSERT_* cannot be used in a function that returns a value, so the failure is recorded
        // and an empty text returned.
        ADD_FAILURE() << "no record " << n;
        return "";
    }

    UnitCodes codes, other;
};

TEST_F(AroundTest, ReadsTheRecordsOnEachSideByTheUnitsOrderWhateverTheTies) {
    const int last = 5 + crowd;
    struct Case {
        const char* what;
        int target;
        int size;
        std::vector<int> before, after;
    };
    // Both lists are expected oldest first, without the target. For target 1 and size 100, only
    // record 0 lies before, while the 100 after are 2 and then 3 to 101 of the crowd. For target
    // 304, the lists are 204 to 303 and just 305.
    const Case cases[] = {
        {"inside the crowd", 150, 5, span(145, 150), span(151, 156)},
        {"the crowd's first, reaching back a second", 3, 4, span(0, 3), span(4, 8)},
        {"the crowd's last, reaching the next millisecond", 2 + crowd, 2, span(crowd, 2 + crowd), span(3 + crowd, 5 + crowd)},
        {"across the whole crowd", 1, 100, {0}, span(2, 102)},
        {"the unit's first record", 0, 5, {}, span(1, 6)},
        {"the unit's last record", last, 3, span(last - 3, last), {}},
        {"more than the unit holds on one side", last - 1, 100, span(last - 101, last - 1), {last}},
    };
    for (const auto& c : cases) {
        auto answer = around(stored(c.target), {{"size", c.size}});
        ASSERT_EQ(answer.status, 200) << c.what << ": " << answer.envelope.dump();
        EXPECT_EQ(numbersOf(answer.data()["before"]), c.before) << c.what;
        EXPECT_EQ(answer.data()["record"].value("n", -1000), c.target) << c.what;
        EXPECT_EQ(numbersOf(answer.data()["after"]), c.after) << c.what;
        // The size echoed is the one asked for, even where a side came back shorter.
        EXPECT_EQ(answer.data()["size"], c.size) << c.what;
    }
}

TEST_F(AroundTest, NamesTheRecordByItsContentInAnyMemberOrderAndTakesFiveByDefault) {
    // Differs from the stored text in spacing, member order and the spelling of the time:
    // 1714560010.5 and 1714560010.500 are the same number.
    const std::string reordered = R"({ "msg" : "same words", "n" : 200, "time" : 1714560010.5 })";
    auto answer = around(reordered);
    ASSERT_EQ(answer.status, 200) << answer.envelope.dump();
    EXPECT_EQ(numbersOf(answer.data()["before"]), span(195, 200));
    EXPECT_EQ(numbersOf(answer.data()["after"]), span(201, 206));
    EXPECT_EQ(answer.data()["size"], defaultRecordsAround);
}

TEST_F(AroundTest, RefusesWhatItCannotPlaceAndSizesPastItsLimit) {
    struct Case {
        const char* what;
        std::string record;
        Json extra;
        int status;
        const char* code;
    };
    // Record -1 does exist, at this very time, but in the other unit, so its 404 shows that the
    // lookup keeps to the unit named. The sizes 0 and one past the maximum sit just outside the
    // accepted range.
    const Case cases[] = {
        {"no record has this content", record(99999, crowdedTime), {}, 404, "RecordNotFound"},
        {"another unit's record", record(-1, crowdedTime), {}, 404, "RecordNotFound"},
        {"the right content at another time", record(150, "1714560010.501"), {}, 404, "RecordNotFound"},
        {"not JSON", "{\"time\":", {}, 400, "InvalidRecord"},
        {"no time", R"({"n":1})", {}, 400, "InvalidRecord"},
        {"no records on either side", record(150, crowdedTime), {{"size", 0}}, 400, "InvalidParameter"},
        {"past the limit", record(150, crowdedTime), {{"size", maxRecordsAround + 1}}, 400, "InvalidParameter"},
        {"a size that is not a number", record(150, crowdedTime), {{"size", "5"}}, 400, "InvalidParameter"},
    };
    for (const auto& c : cases) {
        auto answer = around(c.record, c.extra);
        EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.envelope.dump();
        EXPECT_EQ(answer.code(), c.code) << c.what << ": " << answer.envelope.dump();
    }
    auto tooMany = around(record(150, crowdedTime), {{"size", maxRecordsAround + 1}});
    EXPECT_NE(tooMany.envelope.value("message", "").find(std::to_string(maxRecordsAround)), std::string::npos)
        << tooMany.envelope.dump();
    // The maximum itself is still accepted.
    EXPECT_EQ(around(record(150, crowdedTime), {{"size", maxRecordsAround}}).status, 200);
}

TEST_F(AroundTest, OnlyTheUnitsOwnTenantMayReadIt) {
    const std::string named = record(150, crowdedTime);
    auto otherTenant = around(named, {}, "AK2");
    EXPECT_EQ(otherTenant.status, 404);
    EXPECT_EQ(otherTenant.code(), "ProjectNotFound");
    // The unit exists, but under a different project from the one named here.
    EXPECT_EQ(around(named, {{"projectCode", other.project}}).code(), "UnitNotFound");

    // around() always goes through a client with a key, so the same body is built by hand and
    // posted without a signature.
    Json body = {{"projectCode", codes.project}, {"unitCode", codes.unit}, {"record", named}};
    httplib::Client unsigned_("127.0.0.1", server->port());
    auto bare = unsigned_.Post("/v1/local/getLogsAround", body.dump(), "application/json");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 401);
    EXPECT_EQ(Json::parse(bare->body)["code"], "MissingAuthentication");
}

}  // namespace
}  // namespace local::testing
