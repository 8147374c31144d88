// Reading record lines: the quick reader of flat records and the general JSON reader agree on
// every line, valid or not, and a flat record reads as it should.
#include <gtest/gtest.h>

#include "local/records/record.h"

namespace local {
namespace {

void expectSameRead(std::string_view line) {
    auto quick = parseRecord(line);
    auto full = parseRecordInFull(line);
    ASSERT_EQ(quick.ok(), full.ok()) << line;
    if (!quick.ok()) {
        EXPECT_EQ(quick.error(), full.error()) << line;
        return;
    }
    EXPECT_EQ(quick->timeMs, full->timeMs) << line;
    EXPECT_EQ(quick->text, full->text) << line;
    ASSERT_EQ(quick->members.size(), full->members.size()) << line;
    for (std::size_t i = 0; i < quick->members.size(); ++i) {
        EXPECT_EQ(quick->members[i].path, full->members[i].path) << line;
        EXPECT_EQ(quick->members[i].isNumber, full->members[i].isNumber) << line;
        EXPECT_EQ(quick->members[i].number, full->members[i].number) << line;
        EXPECT_EQ(quick->members[i].text, full->members[i].text) << line;
    }
}

TEST(RecordTest, QuickAndFullReadersAgree) {
    const char* const lines[] = {
        // flat records, the quick reader's own
        R"({"time":1714521600.086,"level":"info","status":200,"path":"/api/users","latency":123,"msg":"GET"})",
        R"( { "time" : 1714521600 , "n" : -0 , "e" : 1E+2 , "f" : false , "t" : true , "z" : null } )",
        R"({"time":"2024-05-01T00:00:00.250+02:00","a":"","":"empty key","x":-922337203685477580})",
        R"({"time":1,"status":500,"status":404,"time":2})",  // repeated members: the first kept, the last time
        R"({"time":1,"v":0.1,"w":1.50,"big":123456789012345678,"bigger":1234567890123456789012})",
        "{}",
        R"({"time":1})",
        // shapes it leaves to the general reader
        R"({"time":1,"a":{"b":[1,2,{"c":"d"}]},"s":"caf\u00e9 \"q\"","u":"café"})",
        "\xef\xbb\xbf{\"time\":1}",
        // faults, whose messages come from the general reader
        R"({"time":1,"x": 01})",
        R"({"time":1} x)",
        R"({"time":1,})",
        R"({"time":1,"x":-})",
        R"({"time":1,"x":1.})",
        R"({"time":1,"x":1e})",
        R"({"time":1e400,"k":"v"})",
        R"({"time":-1})",
        R"({"time":17145216000000})",
        R"({"time":"yesterday"})",
        R"({"time":true})",
        R"({"msg":"no time"})",
        "{\"time\":1,\"x\":\"tab\there\"}",
        "[1,2]",
        "",
        R"({"time":1)",
        R"({"time":1,"x":tru})",
    };
    for (const char* line : lines) expectSameRead(line);
}

TEST(RecordTest, AFlatRecordReadsItsTimeWordsAndMembers) {
    auto record = parseRecord(R"({"time":1714521600.086,"level":"info","status":200,"latency":12.50})");
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record->timeMs, 1714521600086);
    EXPECT_EQ(record->text, "info 200 12.5");
    ASSERT_EQ(record->members.size(), 4u);
    EXPECT_EQ(record->members[1].path, "level");
    EXPECT_EQ(record->members[1].text, "info");
    EXPECT_TRUE(record->members[2].isNumber);
    EXPECT_EQ(record->members[2].number, 200);
}

TEST(RecordTest, Rfc3339TimesWithTheirZones) {
    // 2024-05-01T10:00:00Z, written in zones on both sides of UTC and with fractions of any length.
    const std::pair<const char*, std::int64_t> cases[] = {
        {"2024-05-01T10:00:00Z", 1714557600000},
        {"2024-05-01T12:30:00.250+02:30", 1714557600250},
        {"2024-05-01T03:00:00.123456-07:00", 1714557600123},
        {"2024-04-30T23:00:00-11:00", 1714557600000},
    };
    for (const auto& [text, ms] : cases) EXPECT_EQ(parseRfc3339(text), std::optional<std::int64_t>(ms)) << text;
}

}  // namespace
}  // namespace local
