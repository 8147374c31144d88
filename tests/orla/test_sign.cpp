// Request signature: query encoding, key chain and header value against values computed
// independently with the openssl command line (HMAC chain over hex keys) and RFC test vectors.
#include "orla/sign.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "support/scoped_env.h"

namespace {

using orla::Clock;

std::string hex(const std::array<std::uint8_t, 32>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

std::string_view asText(const std::array<std::uint8_t, 32>& key) {
    return {reinterpret_cast<const char*>(key.data()), key.size()};
}

// One fixed request; every expected value below was computed outside this program.
constexpr std::string_view kUuId = "3f2b8c1e-9a4d-4e7f-8b6a-0c5d2e1f7a93";
constexpr std::string_view kTimestamp = "20240229T235959Z";
constexpr std::string_view kAk = "AKID7Hq2mX9pLw";
constexpr std::string_view kSk = "sk/Secret+Key=42";
constexpr std::string_view kKtimeHex = "a268a990a649f438c51098c1152de65af18c7918aeb4c4bd321b4af6f0f1c1c7";
constexpr std::string_view kKAkHex = "bc93888fa03472db582b4f7db6f9cfcabdd64d5aea7918fda901db5945442af8";
constexpr std::string_view kKdateHex = "fb87c03ec8ddce50ff3fc26af22ba4b5247189da4b94b45b6a47f640af7df858";
constexpr std::string_view kEmptyBodyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct SignCase {
    const char* name;
    std::string_view body;
    std::string_view afterQuery;
    std::string_view bodyHash;
    std::string_view signature;
};

const SignCase kSignCases[] = {
    {"get with query", "", "projectCode=p1&unitName=app+logs", kEmptyBodyHash,
     "Ro80z7UxJi7jzoetpxTGacgvIotVnAhSDhm60ooX8Jc="},
    {"post without query", R"({"projectName":"web"})", "",
     "32e2dad96d8a978604e5f74d975a5bd83db53190771455202fc329a5257f32f1",
     "poJ3R3X4rvf1OIi2rRAygK92nxRFarF/jT4sv+kSBKQ="},
};

TEST(EncodeQueryStr, EncodesTableOfRawQueries) {
    const struct {
        std::string_view raw;
        std::string_view encoded;
    } cases[] = {
        {"", ""},
        {"a", "a="},
        {"a=1&b", "a=1&b="},
        {"&", "=&="},
        {"a=b=c", "a=b"},
        {"name=app logs", "name=app+logs"},
        {"name=a+b/c*d", "name=a%2Bb%2Fc%2Ad"},
        {"name=~x_y.z-1", "name=~x_y.z-1"},
        {"name=50%", "name=50%25"},
        {"a&&b=", "a=&=&b="},
        {"=v", "=v"},
        {"key with space%=v", "key with space%=v"},
        {"n=\xC3\xA9\x7F\x01", "n=%C3%A9%7F%01"},
        {"n=AZaz09!'()", "n=AZaz09%21%27%28%29"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orla::EncodeQueryStr(c.raw), c.encoded) << "raw query: " << c.raw;
    }
}

TEST(EncodeQueryPairs, EscapesWholeValueSoNoParameterCanBeInjected) {
    EXPECT_EQ(orla::EncodeQueryPairs({}), "");
    EXPECT_EQ(orla::EncodeQueryPairs({{"projectName", "a&b=c"}, {"k k", "x y"}}),
              "projectName=a%26b%3Dc&k k=x+y");
}

TEST(EncodeQueryPairs, MatchesRawQueryEncodingForPlainValues) {
    // Each row as a raw query and as the pairs an operation would hand over for it.
    const struct {
        std::string_view raw;
        orla::QueryPairs pairs;
    } cases[] = {
        {"a", {{"a", ""}}},
        {"a=1&b", {{"a", "1"}, {"b", ""}}},
        {"&", {{"", ""}, {"", ""}}},
        {"pageNum=1&pageSize=10", {{"pageNum", "1"}, {"pageSize", "10"}}},
        {"name=app logs&q=a+b/c*d~%\xE4\xB8\xAD", {{"name", "app logs"}, {"q", "a+b/c*d~%\xE4\xB8\xAD"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orla::EncodeQueryPairs(c.pairs), orla::EncodeQueryStr(c.raw)) << "raw query: " << c.raw;
    }
}

TEST(SortQueryPairs, OrdersByRawPairTextInUnsignedByteOrder) {
    orla::QueryPairs pairs = {
        {"pageSize", "10"}, {"z", "1"}, {"\xC3\xA9", "1"}, {"a", "x"}, {"a1", "x"}, {"pageNum", "1"},
    };
    orla::SortQueryPairs(pairs);
    // "a1=x" before "a=x": the digit 1 (0x31) is below "=" (0x3d); bytes above 0x7f come last.
    const orla::QueryPairs expected = {
        {"a1", "x"}, {"a", "x"}, {"pageNum", "1"}, {"pageSize", "10"}, {"z", "1"}, {"\xC3\xA9", "1"},
    };
    EXPECT_EQ(pairs, expected);
}

TEST(SortQueryPairs, KeepsInputOrderOfPairsWithTheSameRawText) {
    // ("a=b", "c") and ("a", "b=c") both read "a=b=c" as raw text, so neither may overtake the
    // other; enough of them that an unstable sort would visibly reorder them.
    orla::QueryPairs pairs;
    orla::QueryPairs expected;
    for (int i = 0; i < 40; ++i) {
        using Pair = orla::QueryPairs::value_type;
        pairs.push_back(i % 3 == 0 ? Pair{"a=b", "c"} : Pair{"a", "b=c"});
        pairs.push_back({"a", "a" + std::to_string(i % 7)});
    }
    for (int digit = 0; digit < 7; ++digit) {
        for (int i = digit; i < 40; i += 7) expected.push_back({"a", "a" + std::to_string(digit)});
    }
    for (const auto& pair : pairs) {
        if (pair.first + "=" + pair.second == "a=b=c") expected.push_back(pair);
    }
    orla::SortQueryPairs(pairs);
    EXPECT_EQ(pairs, expected);
}

TEST(HmacSHA256, TakesMessageFirstAndKeyOfAnyLength) {
    // RFC 4231 cases 2 and 6 (a key longer than the block), and an empty key.
    EXPECT_EQ(hex(orla::HmacSHA256("what do ya want for nothing?", "Jefe")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hex(orla::HmacSHA256("Test Using Larger Than Block-Size Key - Hash Key First",
                                   std::string(131, '\xaa'))),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    EXPECT_EQ(hex(orla::HmacSHA256(kTimestamp, "")),
              "bd15b4f9966f82838146d8579b0d920a9a18fe565727f78f5538d893f12f1fa7");
}

TEST(Digests, Sha256IsLowerCaseHexAndBase64IsPadded) {
    EXPECT_EQ(orla::Sha256Hex(""), kEmptyBodyHash);
    // RFC 4648 test vectors.
    const std::pair<std::string_view, std::string_view> base64Cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="},
    };
    for (const auto& [input, encoded] : base64Cases) {
        EXPECT_EQ(orla::Base64(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), encoded)
            << "input: " << input;
    }
}

TEST(StringToSign, HasFiveLinesWithLowerCaseBodyHash) {
    for (const auto& c : kSignCases) {
        const std::string expected = "varno-qel-request-id:" + std::string(kUuId) + "\nqel-date:" +
                                     std::string(kTimestamp) + "\n\n" + std::string(c.afterQuery) + "\n" +
                                     std::string(c.bodyHash);
        EXPECT_EQ(orla::StringToSign(c.body, kUuId, kTimestamp, c.afterQuery), expected) << c.name;
    }
}

TEST(StringToSign, EmptyQueryGivesThreeLineFeedsInARow) {
    const auto text = orla::StringToSign("", kUuId, kTimestamp, "");
    EXPECT_EQ(text.substr(text.find("qel-date:")),
              "qel-date:20240229T235959Z\n\n\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SigningKey, ChainsRawKeysOverTimestampAkAndDate) {
    const auto ktime = orla::HmacSHA256(kTimestamp, kSk);
    EXPECT_EQ(hex(ktime), kKtimeHex);
    const auto akKey = orla::HmacSHA256(kAk, asText(ktime));
    EXPECT_EQ(hex(akKey), kKAkHex);
    EXPECT_EQ(hex(orla::HmacSHA256("20240229", asText(akKey))), kKdateHex);
    EXPECT_EQ(hex(orla::SigningKey(kSk, kAk, kTimestamp)), kKdateHex);
}

TEST(SignWithTimestamp, GivesKnownHeaderValue) {
    const std::string prefix = std::string(kAk) + " Headers=varno-qel-request-id;qel-date Signature=";
    for (const auto& c : kSignCases) {
        const auto header = orla::SignWithTimestamp(c.body, kUuId, kAk, kSk, kTimestamp, c.afterQuery);
        EXPECT_EQ(header, prefix + std::string(c.signature)) << c.name;
        EXPECT_EQ(header.size(), prefix.size() + 44) << c.name;
    }
}

// Each test sets its own time zone; the one the run started with is restored afterwards.
class LocalTime : public ::testing::Test {
protected:
    void TearDown() override {
        savedTz_.reset();  // TZ as the run started, then the library reads it again
        tzset();
    }
    static void useZone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    static Clock::time_point at(std::int64_t epochMillis) {
        return Clock::time_point(std::chrono::milliseconds(epochMillis));
    }

private:
    std::optional<testsupport::ScopedEnv> savedTz_{std::in_place, "TZ"};  // the zone the run started with
};

TEST_F(LocalTime, TimestampShowsLocalWallClockWithLiteralZ) {
    const struct {
        const char* zone;
        std::int64_t epochMillis;
        std::string_view expected;
    } cases[] = {
        {"UTC0", 1709222399999, "20240229T155959Z"},
        {"XST-8", 1709222399999, "20240229T235959Z"},
        // UTC is already 1 March; local time is a millisecond before midnight and must not round up.
        {"XST+5", 1709269199999, "20240229T235959Z"},
        {"XST+5", 1709256600000, "20240229T203000Z"},
        {"XST+5", 1709269200000, "20240301T000000Z"},
    };
    for (const auto& c : cases) {
        useZone(c.zone);
        EXPECT_EQ(orla::SignTimestamp(at(c.epochMillis)), c.expected) << c.zone << " at " << c.epochMillis;
    }
}

TEST_F(LocalTime, GetSignJustBeforeLocalMidnightSignsTheLocalDate) {
    // Local 2024-02-29 23:59:59.999 while UTC already reads 1 March: only a date taken from the
    // same local reading as the timestamp reproduces the known value.
    useZone("XST+5");
    for (const auto& c : kSignCases) {
        EXPECT_EQ(orla::getSign(c.body, kUuId, kAk, kSk, at(1709269199999), c.afterQuery),
                  std::string(kAk) + " Headers=varno-qel-request-id;qel-date Signature=" + std::string(c.signature))
            << c.name;
    }
}

}  // namespace
