// The command line of ravix-local: key entrys, key files, listen addresses.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "local/options.h"
#include "local/succeeded.h"
#include "support/temp_dir.h"

namespace local {
namespace {

// An entry reads ak:sk:regions with an optional fourth part for the tenant. The regions are split
// at commas, and without a fourth part the tenant takes the ak, so "AK1:SK1:r1,r2" gives the
// tenant "AK1".
TEST(KeyEntryTest, ParsesOrRefusesWithoutEchoingTheSecret) {
    auto parsed = parseKeyEntry("AK1:SK1:r1,r2");
    ASSERT_TRUE(parsed.ok());
    const auto& key = *parsed;
    EXPECT_EQ(key.ak, "AK1");
    EXPECT_EQ(key.sk, "SK1");
    EXPECT_EQ(key.regions, (std::vector<std::string>{"r1", "r2"}));
    EXPECT_EQ(key.tenant, "AK1");
    EXPECT_EQ(parseKeyEntry("AK2:SK2:r1:team")->tenant, "team");

    // Each entry breaks one rule: no region part, an empty secret, an empty region part, an empty
    // name between two commas, a space inside the secret, and a fifth part.
    for (const char* bad : {"AK1:SK1", "AK1::r1", "AK1:SK1:", "AK1:SK1:r1,,r2", "AK1:my secret:r1",
                            "AK1:SK1:r1:t:extra"}) {
        auto refused = parseKeyEntry(bad);
        ASSERT_FALSE(refused.ok()) << bad;
        // The entry with "my secret" is the one whose secret would show up here if it were echoed.
        // The check runs on every refusal, so no message for these entries may use the word
        // "secret" in its own wording either.
        EXPECT_EQ(refused.error().find("secret"), std::string::npos) << bad;
    }
}

// The file holds a comment, a blank line, a plain entry and one with spaces around it. A ring of
// two keys after the good load means the first two lines were skipped and the spaces trimmed.
TEST(KeyFileTest, RefusesAFileOthersCanReadAndReportsBadLines) {
    testsupport::TempDir dir;
    auto path = (dir.path() / "keys").string();
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // mode is changed and the file is loaded.
    std::ofstream(path) << "# local keys\n\nAK1:SK1:r1\n  AK2:SK2:r1,r2:team  \n";

    ::chmod(path.c_str(), 0644);
    // The same ring serves the refused load and the accepted one: it must still be empty after the
    // first, so a refusal adds no key.
    KeyRing ring;
    auto loaded = loadKeyFile(path, ring);
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().find("chmod 600"), std::string::npos) << loaded.error();
    EXPECT_TRUE(ring.empty());

    ::chmod(path.c_str(), 0600);
    EXPECT_TRUE(Succeeded(loadKeyFile(path, ring)));
    ASSERT_EQ(ring.size(), 2u);
    EXPECT_EQ(ring.find("AK2")->tenant, "team");

    // Writing to the existing file keeps its mode of 0600, so this load gets past the permission
    // check and fails on its second line, which repeats an ak with another secret.
    std::ofstream(path) << "AK3:SK3:r1\nAK3:SK4:r1\n";
    KeyRing again;
    loaded = loadKeyFile(path, again);
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().find("line 2"), std::string::npos) << loaded.error();
}

TEST(OptionsTest, ListenAddresses) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: refused
        int port;
    };
    // Port 0 is accepted, and an IPv6 address needs brackets, which are taken off the host. The
    // refused ones are a missing port, an IPv6 address without brackets, a port above 65535, an
    // empty host and a port that is not a number.
    const Case cases[] = {
        {"127.0.0.1:8080", "127.0.0.1", 8080}, {"localhost:0", "localhost", 0}, {"[::1]:9000", "::1", 9000},
        {"127.0.0.1", nullptr, 0},             {"::1:80", nullptr, 0},          {"127.0.0.1:70000", nullptr, 0},
        {":80", nullptr, 0},                   {"127.0.0.1:x", nullptr, 0},
    };
    for (const auto& c : cases) {
        auto parsed = parseListenAddress(c.text);
        // A refused address has no value to compare, so the loop moves on before the result is
        // dereferenced.
        if (!c.host) {
            EXPECT_FALSE(parsed.ok()) << c.text;
            continue;
        }
        ASSERT_TRUE(parsed.ok()) << c.text;
        EXPECT_EQ(*parsed, (std::pair<std::string, int>{c.host, c.port})) << c.text;
    }
}

// Values are given both as "--flag=value" and as "--flag value", mixed in one command line, since
// both forms must reach the same options.
TEST(OptionsTest, FlagsInBothFormsAndTheirRefusals) {
    auto parsed = parseOptions({"--listen=127.0.0.1:0", "--db", ":memory:", "--key", "AK1:SK1:r1", "--quiet",
                                "--max-body-bytes=2048", "--max-record-bytes", "4096", "--print-ingest-token=AK1"});
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    // This refers into parsed, which has to stay alive and unchanged for the checks further down
    // that come back to it.
    const auto& options = *parsed;
    EXPECT_EQ(options.maxRecordBytes, 4096u);
    EXPECT_EQ(options.printIngestToken, "AK1");
    // --load-format applies to the --load flags after it.
    auto loads = parseOptions({"--key", "AK1:SK1:r1", "--load", "u1=a.ndjson", "--load-format", "text", "--load",
                               "u2=b.log", "--load-format=ndjson", "--load=u3=c.ndjson"});
    ASSERT_TRUE(loads.ok()) << loads.error();
    ASSERT_EQ(loads->loads.size(), 3u);
    // The file for u1 comes before any --load-format and gets the default, u2 follows "text", and
    // u3 follows the switch back to "ndjson". A format that applied to the whole command line
    // would give all three the same value.
    EXPECT_FALSE(loads->loads[0].plainText);
    EXPECT_TRUE(loads->loads[1].plainText);
    EXPECT_FALSE(loads->loads[2].plainText);
    EXPECT_EQ(options.listen.port, 0);
    EXPECT_EQ(options.databasePath, ":memory:");
    EXPECT_FALSE(options.listen.accessLog);
    EXPECT_EQ(options.listen.maxBodyBytes, 2048u);
    EXPECT_NE(options.keys.find("AK1"), nullptr);

    // Apart from the first, each line has a valid key, so what is refused is the rest of it. The
    // two byte limits are well-formed numbers that are too small, and the empty
    // --print-ingest-token shows that "=" with nothing after it is not a value.
    const std::vector<std::vector<std::string>> refused = {
        {},                                          // no key
        {"--key", "AK1:SK1:r1", "--key=AK1:SK2:r1"},  // the same ak twice
        {"--key", "AK1:SK1:r1", "--port", "1"},       // unknown flag
        {"--key", "AK1:SK1:r1", "--db"},              // no value
        {"--key", "AK1:SK1:r1", "extra"},             // stray argument
        {"--key", "AK1:SK1:r1", "--max-body-bytes=0"},
        {"--key", "AK1:SK1:r1", "--max-record-bytes=63"},
        {"--key", "AK1:SK1:r1", "--print-ingest-token="},
        {"--key", "AK1:SK1:r1", "--load-format=csv"},
    };
    for (const auto& arguments : refused) {
        EXPECT_FALSE(parseOptions(arguments).ok()) << arguments.size();
    }
}

TEST(OptionsTest, DownloadLimits) {
    auto defaults = parseOptions({"--key", "AK1:SK1:r1"});
    ASSERT_TRUE(defaults.ok()) << defaults.error();
    // The defaults are four tasks for a tenant, 1 << 30 bytes (1 GiB) of files, and 86400 seconds,
    // which is one day.
    EXPECT_EQ(defaults->downloads.maxTasksPerTenant, 4);
    EXPECT_EQ(defaults->downloads.quotaBytes, std::int64_t{1} << 30);
    EXPECT_EQ(defaults->downloads.fileLifetime, std::chrono::seconds(86400));

    // The two lifetimes are equal here, which is the limit of what is allowed: a file must last at
    // least as long as its link.
    auto given = parseOptions({"--key", "AK1:SK1:r1", "--max-downloads=2", "--download-quota", "5000",
                               "--file-lifetime=7200", "--link-lifetime=7200"});
    ASSERT_TRUE(given.ok()) << given.error();
    EXPECT_EQ(given->downloads.maxTasksPerTenant, 2);
    EXPECT_EQ(given->downloads.quotaBytes, 5000);
    EXPECT_EQ(given->downloads.fileLifetime, std::chrono::seconds(7200));
    // Left out, the file lifetime grows to a longer link lifetime, so a link never outlives its file.
    EXPECT_EQ(parseOptions({"--key", "AK1:SK1:r1", "--link-lifetime=200000"})->downloads.fileLifetime,
              std::chrono::seconds(200000));

    struct Case {
        std::vector<std::string> flags;
        const char* says;
    };
    // The numbers lie just outside their ranges, or are not plain numbers. 3599 is within the
    // range of --file-lifetime and is refused only against the link lifetime, which was not given,
    // so the message shows its default of 3600. The last case does the same with both flags given,
    // 600 against 700.
    const Case refused[] = {
        {{"--max-downloads=0"}, "--max-downloads needs a number from 1 to 1000"},
        {{"--max-downloads=1001"}, "--max-downloads needs a number from 1 to 1000"},
        {{"--max-downloads=two"}, "--max-downloads needs a number from 1 to 1000"},
        {{"--download-quota=0"}, "--download-quota needs a positive number"},
        {{"--download-quota=1G"}, "--download-quota needs a positive number"},
        {{"--file-lifetime=0"}, "--file-lifetime needs a number of seconds from 1 to 31536000"},
        {{"--file-lifetime=31536001"}, "--file-lifetime needs a number of seconds from 1 to 31536000"},
        {{"--file-lifetime=3599"}, "--file-lifetime (3599 seconds) must be at least --link-lifetime (3600 seconds)"},
        {{"--file-lifetime=600", "--link-lifetime=700"}, "must be at least --link-lifetime (700 seconds)"},
    };
    for (const auto& c : refused) {
        // Every case starts from a valid key, so the refusal cannot come from a missing one.
        std::vector<std::string> arguments = {"--key", "AK1:SK1:r1"};
        arguments.insert(arguments.end(), c.flags.begin(), c.flags.end());
        auto parsed = parseOptions(arguments);
        ASSERT_FALSE(parsed.ok()) << c.flags.front();
        EXPECT_NE(parsed.error().find(c.says), std::string::npos) << parsed.error();
    }
}

TEST(OptionsTest, FloorOfFreeSpaceAndRequestsPerKey) {
    auto defaults = parseOptions({"--key", "AK1:SK1:r1"});
    ASSERT_TRUE(defaults.ok()) << defaults.error();
    EXPECT_EQ(defaults->minFreeBytes, 256u << 20);
    EXPECT_EQ(defaults->requestsPerKey, 180000);
    // A bare number is in bytes, and the suffixes are powers of 1024: "64KiB" is 65536. The last
    // value is written with ull because 3 << 30 is 3221225472, more than an int holds.
    const std::pair<const char*, std::uint64_t> sizes[] = {
        {"0", 0}, {"4096", 4096}, {"64KiB", 64u << 10}, {"256MiB", 256u << 20}, {"3GiB", 3ull << 30}};
    for (const auto& [text, bytes] : sizes) {
        auto parsed = parseOptions({"--key", "AK1:SK1:r1", "--min-free-space", text, "--key-request-limit=5"});
        ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error();
        EXPECT_EQ(parsed->minFreeBytes, bytes) << text;
        EXPECT_EQ(parsed->requestsPerKey, 5);
    }
    // "1G" fails because the suffix must be written in full, and "MiB" because it has no number.
    // "2000000TiB" is refused although 2000000 times 2^40, about 2.2e18, would still fit in 64
    // bits.
    for (const char* bad : {"--min-free-space=1G", "--min-free-space=-1", "--min-free-space=MiB",
                            "--min-free-space=2000000TiB", "--key-request-limit=0", "--key-request-limit=x"}) {
        auto parsed = parseOptions({"--key", "AK1:SK1:r1", bad});
        ASSERT_FALSE(parsed.ok()) << bad;
        // Cuts the flag's name off its value: "--min-free-space=1G" becomes "--min-free-space".
        std::string flag = std::string(bad).substr(0, std::string(bad).find('='));
        // Searching backwards from position 0 can match only at the start, so the message has to
        // begin with the name of the flag at fault.
        EXPECT_EQ(parsed.error().rfind(flag + " needs", 0), 0u) << parsed.error();
    }
}

TEST(OptionsTest, SyslogListenersAndTheirLimits) {
    auto given = parseOptions({"--key", "AK1:SK1:r1", "--syslog-udp", "127.0.0.1:5514=unit-0123456789ab",
                               "--syslog-tcp=[::1]:0=web logs=x", "--syslog-tls", "0.0.0.0:6514=app",
                               "--syslog-client-ca=ca.pem", "--syslog-max-message=480",
                               "--syslog-max-connections=3", "--syslog-idle-timeout=9"});
    ASSERT_TRUE(given.ok()) << given.error();
    ASSERT_EQ(given->syslogListeners.size(), 3u);
    // The TCP listener was given second, between the UDP and the TLS one. Finding it at index 1
    // shows that the three flags fill one list in the order of the command line.
    const auto& tcp = given->syslogListeners[1];
    EXPECT_EQ(tcp.transport, SyslogTransport::Tcp);
    EXPECT_EQ(tcp.host, "::1");
    EXPECT_EQ(tcp.port, 0);
    EXPECT_EQ(tcp.unit, "web logs=x");  // a unit's name may hold '=': the address before the first one never does
    // The wildcard address is accepted here because this listener uses TLS. The same address given
    // to --syslog-udp is refused below.
    EXPECT_EQ(given->syslogListeners[2].host, "0.0.0.0");
    EXPECT_EQ(given->syslogClientCa, "ca.pem");
    // 480 is the smallest message size allowed; 479 is among the refusals below.
    EXPECT_EQ(given->syslogLimits.maxMessageBytes, 480u);
    EXPECT_EQ(given->syslogLimits.maxConnections, 3u);
    EXPECT_EQ(given->syslogLimits.idleTimeout, std::chrono::seconds(9));

    struct Case {
        std::vector<std::string> flags;
        const char* says;
    };
    // The first two are plain listeners on addresses beyond loopback. The next three lack the
    // unit, its name or the port. Then come three numbers out of range or not numeric, and a
    // client CA with no TLS listener to use it.
    const Case refused[] = {
        {{"--syslog-udp=0.0.0.0:514=u"}, "a syslog listener on an address other than loopback must use TLS"},
        {{"--syslog-tcp=192.168.1.4:514=u"}, "must use TLS (--syslog-tls)"},
        {{"--syslog-tcp=127.0.0.1:514"}, "--syslog-tcp needs ADDR:PORT=UNIT"},
        {{"--syslog-tcp=127.0.0.1:514="}, "--syslog-tcp needs ADDR:PORT=UNIT"},
        {{"--syslog-udp=127.0.0.1=u"}, "--syslog-udp needs ADDR:PORT=UNIT"},
        {{"--syslog-max-message=479"}, "--syslog-max-message needs a number from 480 to 1048576"},
        {{"--syslog-max-connections=0"}, "--syslog-max-connections needs a number from 1 to 100000"},
        {{"--syslog-idle-timeout=x"}, "--syslog-idle-timeout needs a number from 1 to 86400"},
        {{"--syslog-client-ca=ca.pem", "--syslog-tcp=127.0.0.1:1=u"}, "give --syslog-tls too"},
    };
    for (const auto& c : refused) {
        std::vector<std::string> arguments = {"--key", "AK1:SK1:r1"};
        arguments.insert(arguments.end(), c.flags.begin(), c.flags.end());
        auto parsed = parseOptions(arguments);
        ASSERT_FALSE(parsed.ok()) << c.flags.front();
        EXPECT_NE(parsed.error().find(c.says), std::string::npos) << parsed.error();
    }
    for (const char* loopback : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) EXPECT_TRUE(isLoopbackHost(loopback));
    for (const char* other : {"0.0.0.0", "::", "10.0.0.1", "128.0.0.1", "example.com"}) EXPECT_FALSE(isLoopbackHost(other));
}

TEST(OptionsTest, SearchMemoryLimits) {
    auto defaults = parseOptions({"--key", "AK1:SK1:r1"});
    ASSERT_TRUE(defaults.ok()) << defaults.error();
    // The defaults leave the total, 384 MiB, above the single limit of 256 MiB. The two flags are
    // checked against each other, so a new default for one must still fit the other.
    EXPECT_EQ(defaults->searchMemoryLimit, 256u << 20);
    EXPECT_EQ(defaults->searchMemoryTotal, 384u << 20);
    auto given = parseOptions({"--key", "AK1:SK1:r1", "--search-memory-limit=64MiB", "--search-memory-total", "1GiB"});
    ASSERT_TRUE(given.ok()) << given.error();
    EXPECT_EQ(given->searchMemoryLimit, 64u << 20);
    EXPECT_EQ(given->searchMemoryTotal, 1u << 30);
    // 512KiB is a well-formed size below the minimum of 1MiB. 512MiB is fine by itself but passes
    // the default total of 384 MiB, so whoever raises the limit that far has to raise the total
    // too.
    const std::pair<const char*, const char*> refused[] = {
        {"--search-memory-limit=512KiB", "--search-memory-limit needs a size of at least 1MiB"},
        {"--search-memory-total=lots", "--search-memory-total needs a size of at least 1MiB"},
        {"--search-memory-limit=512MiB", "--search-memory-limit (512 MiB) must not pass --search-memory-total (384 MiB)"},
    };
    for (const auto& [flag, says] : refused) {
        auto parsed = parseOptions({"--key", "AK1:SK1:r1", flag});
        ASSERT_FALSE(parsed.ok()) << flag;
        EXPECT_EQ(parsed.error().rfind(says, 0), 0u) << parsed.error();
    }
}

}  // namespace
}  // namespace local
