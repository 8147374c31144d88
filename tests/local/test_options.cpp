// The command line of ravix-local: key entrys, key files, listen addresses.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "local/options.h"
#include "support/temp_dir.h"

namespace local {
namespace {

TEST(KeyEntryTest, ParsesOrRefusesWithoutEchoingTheSecret) {
    auto parsed = parseKeyEntry("AK1:SK1:r1,r2");
    ASSERT_TRUE(std::holds_alternative<AccessKey>(parsed));
    const auto& key = std::get<AccessKey>(parsed);
    EXPECT_EQ(key.ak, "AK1");
    EXPECT_EQ(key.sk, "SK1");
    EXPECT_EQ(key.regions, (std::vector<std::string>{"r1", "r2"}));
    EXPECT_EQ(key.tenant, "AK1");
    EXPECT_EQ(std::get<AccessKey>(parseKeyEntry("AK2:SK2:r1:team")).tenant, "team");

    for (const char* bad : {"AK1:SK1", "AK1::r1", "AK1:SK1:", "AK1:SK1:r1,,r2", "AK1:my secret:r1",
                            "AK1:SK1:r1:t:extra"}) {
        auto refused = parseKeyEntry(bad);
        ASSERT_TRUE(std::holds_alternative<std::string>(refused)) << bad;
        EXPECT_EQ(std::get<std::string>(refused).find("secret"), std::string::npos) << bad;
    }
}

TEST(KeyFileTest, RefusesAFileOthersCanReadAndReportsBadLines) {
    testsupport::TempDir dir;
    auto path = (dir.path() / "keys").string();
    std::ofstream(path) << "# local keys\n\nAK1:SK1:r1\n  AK2:SK2:r1,r2:team  \n";

    ::chmod(path.c_str(), 0644);
    KeyRing ring;
    auto error = loadKeyFile(path, ring);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("chmod 600"), std::string::npos) << *error;
    EXPECT_TRUE(ring.empty());

    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(loadKeyFile(path, ring), std::nullopt);
    ASSERT_EQ(ring.size(), 2u);
    EXPECT_EQ(ring.find("AK2")->tenant, "team");

    std::ofstream(path) << "AK3:SK3:r1\nAK3:SK4:r1\n";
    KeyRing again;
    error = loadKeyFile(path, again);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("line 2"), std::string::npos) << *error;
}

TEST(OptionsTest, ListenAddresses) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: refused
        int port;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", "127.0.0.1", 8080}, {"localhost:0", "localhost", 0}, {"[::1]:9000", "::1", 9000},
        {"127.0.0.1", nullptr, 0},             {"::1:80", nullptr, 0},          {"127.0.0.1:70000", nullptr, 0},
        {":80", nullptr, 0},                   {"127.0.0.1:x", nullptr, 0},
    };
    for (const auto& c : cases) {
        auto parsed = parseListenAddress(c.text);
        if (!c.host) {
            EXPECT_TRUE(std::holds_alternative<std::string>(parsed)) << c.text;
            continue;
        }
        ASSERT_FALSE(std::holds_alternative<std::string>(parsed)) << c.text;
        EXPECT_EQ(std::get<0>(parsed), (std::pair<std::string, int>{c.host, c.port})) << c.text;
    }
}

TEST(OptionsTest, FlagsInBothFormsAndTheirRefusals) {
    auto parsed = parseOptions({"--listen=127.0.0.1:0", "--db", ":memory:", "--key", "AK1:SK1:r1", "--quiet",
                                "--max-body-bytes=2048"});
    ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<std::string>(parsed);
    const auto& options = std::get<Options>(parsed);
    EXPECT_EQ(options.listen.port, 0);
    EXPECT_EQ(options.databasePath, ":memory:");
    EXPECT_FALSE(options.listen.accessLog);
    EXPECT_EQ(options.listen.maxBodyBytes, 2048u);
    EXPECT_NE(options.keys.find("AK1"), nullptr);

    const std::vector<std::vector<std::string>> refused = {
        {},                                          // no key
        {"--key", "AK1:SK1:r1", "--key=AK1:SK2:r1"},  // the same ak twice
        {"--key", "AK1:SK1:r1", "--port", "1"},       // unknown flag
        {"--key", "AK1:SK1:r1", "--db"},              // no value
        {"--key", "AK1:SK1:r1", "extra"},             // stray argument
        {"--key", "AK1:SK1:r1", "--max-body-bytes=0"},
    };
    for (const auto& arguments : refused) {
        EXPECT_TRUE(std::holds_alternative<std::string>(parseOptions(arguments))) << arguments.size();
    }
}

}  // namespace
}  // namespace local
