// The ingestion token: its form, the two ways a collector sends it, and every way it is refused,
// a key removed or given another secret included.
#include <gtest/gtest.h>

#include "local/auth/ingest_token.h"
#include "orla/sign.h"

namespace local {
namespace {

// The colon is left to the caller, so that a test can also encode a pair without one.
std::string basic(const std::string& pair) {
    return "Basic " + orla::Base64(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size());
}

class IngestTokenTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(keys.add(AccessKey{"AK1", "SK1", {"r1"}, "tenant-a"}).ok());
        // This ak holds the dot that also separates the parts of a token, so a parser that cut at
        // the first dots would look for a key named "AK".
        ASSERT_TRUE(keys.add(AccessKey{"AK.2", "SK2", {"r1"}, "tenant-b"}).ok());
    }
    KeyRing keys;
};

TEST_F(IngestTokenTest, IsTheMacOfTheAkUnderTheSecret) {
    std::string token = ingestToken(*keys.find("AK1"));
    // HMAC-SHA256(key "SK1", "ravix-local ingest token\nAK1"), computed apart from this code.
    auto mac = orla::HmacSHA256("ravix-local ingest token\nAK1", "SK1");
    std::string hex;
    for (auto byte : mac) {
        static constexpr char digits[] = "0123456789abcdef";
        // High half first, in lower case: the byte 0xA5 becomes "a5", and the 32 bytes become the
        // 64 digits checked below.
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    EXPECT_EQ(token, "rli1.AK1." + hex);
    EXPECT_EQ(token.size(), std::string("rli1.AK1.").size() + 64);
}

TEST_F(IngestTokenTest, BearerAndBasicName) {
    std::string token1 = ingestToken(*keys.find("AK1"));
    std::string token2 = ingestToken(*keys.find("AK.2"));  // an ak with a dot: parsed by the last one
    struct Case {
        std::string authorization;
        const char* ak;  // null: refused
        const char* code;
    };
    // The scheme word is read without regard to case and extra blanks are allowed. Wrong form and
    // wrong content have different codes: a token one digit short is malformed, one with its last
    // digit changed is invalid. The substr case puts AK1 in place of AK.2, since "rli1." takes 5
    // characters and "AK.2" ends at 9, which gives AK1 the other key's MAC.
    const Case cases[] = {
        {"Bearer " + token1, "AK1", ""},
        {"bearer  " + token1 + " ", "AK1", ""},
        {"Bearer " + token2, "AK.2", ""},
        {basic("AK1:" + token1), "AK1", ""},
        {basic("AK.2:" + token2), "AK.2", ""},
        {"", nullptr, "MissingAuthentication"},
        {"Bearer", nullptr, "MalformedAuthorization"},
        {"Token " + token1, nullptr, "MalformedAuthorization"},
        {"Bearer SK1", nullptr, "MalformedIngestToken"},
        {"Bearer " + token1.substr(0, token1.size() - 1), nullptr, "MalformedIngestToken"},
        {"Bearer " + token1.substr(0, token1.size() - 1) + (token1.back() == '0' ? "1" : "0"), nullptr,
         "InvalidIngestToken"},
        {"Bearer " + token2.substr(0, 5) + "AK1" + token2.substr(9), nullptr, "InvalidIngestToken"},
        {"Bearer rli1.AK9." + std::string(64, 'a'), nullptr, "UnknownAccessKey"},
        {basic("AK.2:" + token1), nullptr, "InvalidIngestToken"},  // the user is not the token's key
        {basic("AK1:SK1"), nullptr, "MalformedIngestToken"},       // the secret itself is no token
        {"Basic !!!!", nullptr, "MalformedAuthorization"},
        {basic("no colon"), nullptr, "MalformedAuthorization"},
        {"Bearer " + std::string(2000, 'a'), nullptr, "MalformedAuthorization"},
    };
    for (const auto& c : cases) {
        auto key = authenticateIngest(keys, c.authorization);
        if (c.ak) {
            ASSERT_TRUE(key.ok()) << c.authorization << ": " << key.error().message;
            EXPECT_EQ((*key)->ak, c.ak);
            continue;
        }
        ASSERT_FALSE(key.ok()) << c.authorization;
        EXPECT_EQ(key.error().kind, FailureKind::Unauthenticated);
        EXPECT_EQ(key.error().code, c.code) << c.authorization;
        // A refusal never repeats a credential.
        EXPECT_EQ(key.error().message.find(token1.substr(9)), std::string::npos);
        EXPECT_EQ(key.error().message.find("SK1"), std::string::npos);
    }
}

TEST_F(IngestTokenTest, DiesWithItsKeyOrItsSecret) {
    std::string token = ingestToken(*keys.find("AK1"));
    // authenticateIngest gets a ring and a header and no list of issued tokens, so changing the
    // ring is what ends a token. With another secret the MAC no longer matches; with the key gone
    // there is nothing to check against, hence the different code.
    KeyRing changed;
    ASSERT_TRUE(changed.add(AccessKey{"AK1", "another secret", {"r1"}, "tenant-a"}).ok());
    auto refused = authenticateIngest(changed, "Bearer " + token);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, "InvalidIngestToken");
    KeyRing removed;
    ASSERT_TRUE(removed.add(AccessKey{"AK.2", "SK2", {"r1"}, "tenant-b"}).ok());
    refused = authenticateIngest(removed, "Bearer " + token);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, "UnknownAccessKey");
}

}  // namespace
}  // namespace local
