// End to end with the real collectors: rsyslog's omelasticsearch (the README's snippet as it is),
// the OpenTelemetry SDK's two OTLP/HTTP log exporters and pino-loki each send records to a real
// ravix-local, and the real ravix finds them with the members the mapping promises. A test skips,
// saying why, only when its client is not installed (scripts/setup.sh installs them all).

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <ctime>
#include <regex>

#include "local/process_fixture.h"
#include "local/core/failure.h"
#include "support/collector_load.h"
#include "support/syslog_ng.h"

namespace local {
namespace {

using namespace local::testing;

// The build passes the source folder in as a macro, so the README and the client scripts are read
// from the source tree, while what a test writes goes below its work folder.
const std::filesystem::path sourceDir = RAVIX_SOURCE_DIR;
const std::filesystem::path collectorsDir = sourceDir / "tests" / "collectors";
constexpr const char* rsyslogd = "/usr/sbin/rsyslogd";

// What a collector's daemon run by a test said, on its standard output and error.
std::string daemonOutput(const std::filesystem::path& dir) { return readFile(dir / "out.log") + readFile(dir / "err.log"); }

// Binding to port 0, which the zeroed address holds, lets the kernel choose a free port, and
// getsockname then tells which one. The socket is closed again so that a daemon can bind the port
// itself; the number is not reserved between the two.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Sends bytes over TCP to a local port, trying for a while until something listens there.
bool sendTcp(int port, const std::string& bytes) {
    // A hundred tries with 100 ms between them give a daemon about ten seconds to start listening.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Only the connecting is repeated. Once a connection stands, the outcome of the one send
        // is returned, so a call never sends the same bytes over two connections.
        if (int fd = testsupport::connectLoopback(port, SOCK_STREAM); fd >= 0) {
            bool sent = testsupport::sendAll(fd, bytes);
            ::close(fd);
            return sent;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The fenced block after "<!-- snippet: NAME -->" in README.md.
std::string readmeSnippet(const std::string& name) {
    std::string readme = readFile(sourceDir / "README.md");
    auto marker = readme.find("<!-- snippet: " + name + " -->");
    // An empty text means that the marker is gone; the caller checks for it, so that a renamed
    // snippet fails with a clear message and not with a broken configuration.
    if (marker == std::string::npos) return "";
    auto open = readme.find("```", marker);
    // The rest of the opening fence's line, such as a language name, is skipped: the snippet
    // starts after that line's break and runs up to the next fence.
    auto start = readme.find('\n', open) + 1;
    return readme.substr(start, readme.find("```", start) - start);
}

// The pairs are applied in order, each to the text the earlier ones left. The search goes on
// behind the inserted text, so a replacement that contains its own pattern is not replaced again.
// A pattern must not be empty, as it would be found at every place and the loop would not end.
std::string replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& pairs) {
    for (const auto& [from, to] : pairs) {
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    }
    return text;
}

std::string utcText(std::time_t when, const char* format) {
    std::tm fields{};
    gmtime_r(&when, &fields);
    // The formatted text and its closing NUL must fit in 64 bytes; strftime's return value is not
    // looked at.
    char text[64];
    std::strftime(text, sizeof text, format, &fields);
    return text;
}

// Each test gets a running server with one project and one unit, app-logs, and an ingest token for
// the key. Collectors send to the server directly, and the records are read back through the ravix
// command line, so both ends are the real programs.
class CollectorsEndToEnd : public ProcessTest {
protected:
    void SetUp() override {
        // The order matters: the server must run and ravix be configured before ravix can create
        // anything, and the unit needs the project's code.
        ProcessTest::SetUp();
        startAndConfigure();
        project = ravix({"project", "createProject", "--project_name=collected"})["data"]["projectCode"];
        auto created = ravix({"logUnit", "createLogUnit", "--project_code=" + project, "--unit_name=app-logs"});
        unit = created["data"]["unitCode"];
        port = endpoint.substr(endpoint.rfind(':') + 1);
        // The token comes from a separate run of the binary with the same key, not from the
        // running server. Only the first line of its output is taken, without the line break.
        auto printed = testsupport::runProgram(RAVIX_LOCAL_BINARY,
                                               {"--key", std::string(ak) + ":" + sk + ":" + region,
                                                "--print-ingest-token", ak},
                                               work.path());
        ASSERT_EQ(printed.status, 0) << printed.err;
        token = printed.out.substr(0, printed.out.find('\n'));
        // For a key it was not given, the binary must exit with 2 and print nothing on standard
        // output, so that a script capturing the output cannot take an error text for a token.
        auto unknown = testsupport::runProgram(RAVIX_LOCAL_BINARY,
                                               {"--key", std::string(ak) + ":" + sk + ":" + region,
                                                "--print-ingest-token", "NOSUCHKEY"},
                                               work.path());
        EXPECT_EQ(unknown.status, 2);
        EXPECT_TRUE(unknown.out.empty()) << unknown.out;
    }

    // The unit's records, once `count` have arrived (a minute at most: collectors send in batches).
    std::vector<Json> waitForRecords(std::size_t count) {
        std::vector<Json> records;
        // 120 rounds with half a second between them make up the minute. When it runs out, the
        // records found so far are returned, so callers must check the size themselves.
        for (int i = 0; i < 120; ++i) {
            std::time_t now = std::time(nullptr);
            // The window reaches a day to either side of now, so it finds only records whose own
            // time is near the present.
            auto page = ravix({"log", "getLogs", "--project_code=" + project, "--unit_code=" + unit,
                               "--start_time=" + std::to_string(now - 86400),
                               "--end_time=" + std::to_string(now + 86400), "--limit=1000"});
            auto logs = page["data"]["logs"];
            // Every page holds all the records of the window, so it replaces the earlier one;
            // appending would count records twice.
            records.assign(logs.begin(), logs.end());
            if (records.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return records;
    }

    // Runs a script of tests/collectors with Node.js; skips when Node.js or the npm packages are missing.
    testsupport::RunResult runNode(const std::string& script, std::vector<std::string> args) {
        // Node.js expects the script before the script's own arguments. args is a copy, so the
        // caller's list is unchanged.
        args.insert(args.begin(), (collectorsDir / script).string());
        return testsupport::runProgram("node", args, work.path());
    }
    bool nodeClientsMissing() {
        return testsupport::runProgram("node", {"--version"}, work.path()).status != 0 ||
               !std::filesystem::exists(collectorsDir / "node_modules" / "@opentelemetry" / "sdk-logs") ||
               !std::filesystem::exists(collectorsDir / "node_modules" / "pino-loki");
    }

    std::string project, unit, port, token;
};

TEST_F(CollectorsEndToEnd, RsyslogOmelasticsearchWithTheReadmeSnippet) {
    if (!std::filesystem::exists(rsyslogd) ||
        !std::filesystem::exists("/usr/lib/x86_64-linux-gnu/rsyslog/omelasticsearch.so")) {
        GTEST_SKIP() << "rsyslog with omelasticsearch is not installed (scripts/setup.sh installs rsyslog and "
                        "rsyslog-elasticsearch)";
    }
    std::string snippet = readmeSnippet("rsyslog-omelasticsearch");
    ASSERT_FALSE(snippet.empty()) << "README.md lost its rsyslog snippet";
    auto dir = work.path() / "rsyslog";
    // The configuration names this folder as rsyslog's work directory, so it has to exist before
    // the daemon starts.
    std::filesystem::create_directories(dir);
    int inputPort = freePort();
    // The test's own input and work folder; the snippet as README has it, the unit named by its name.
    std::ofstream(dir / "rsyslog.conf")
        << "global(workDirectory=\"" << dir.string() << "\")\n"
        << "module(load=\"imtcp\")\ninput(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << inputPort << "\")\n"
        << replaced(snippet, {{"serverport=\"8080\"", "serverport=\"" + port + "\""},
                              {"YOUR_UNIT", "app-logs"},
                              {"YOUR_AK", ak},
                              {"YOUR_INGEST_TOKEN", token},
                              {"action.resumeInterval=\"5\"", "action.resumeInterval=\"1\""}});
    // With -n rsyslogd stays in the foreground, so the process started here is the daemon itself.
    // The pid file of its own keeps it apart from an rsyslog that the system runs.
    testsupport::Background daemon({rsyslogd, "-n", "-f", (dir / "rsyslog.conf").string(), "-i", (dir / "rsyslog.pid").string()},
                                   dir / "out.log", dir / "err.log");
    std::time_t now = std::time(nullptr);
    // The seconds are the present, to lie within the window of waitForRecords; the fixed fraction
    // shows whether all six digits survive the way.
    std::string stamp = utcText(now, "%Y-%m-%dT%H:%M:%S") + ".123456Z";
    std::string frames;
    for (int i = 0; i < 3; ++i) {
        // RFC 5424, severity warning (4) of facility local0 (16).
        frames += "<132>1 " + stamp + " web-1 shop 42 - - order " + std::to_string(i) + " delayed\n";
    }
    // The daemon may still be starting; sendTcp waits for its port.
    ASSERT_TRUE(sendTcp(inputPort, frames)) << daemonOutput(dir);
    auto records = waitForRecords(3);
    ASSERT_EQ(records.size(), 3u) << daemonOutput(dir) << local->err();
    // A set, because the order of the answer is not relied on. Three records and three different
    // messages together show that none was lost or stored twice.
    std::set<std::string> messages;
    for (const auto& record : records) {
        messages.insert(record["message"].get<std::string>());
        EXPECT_EQ(record["host"], "web-1");
        EXPECT_EQ(record["app"], "shop");
        EXPECT_EQ(record["level"], "warn");
        EXPECT_EQ(record["facility"], "local0");
        // rsyslog writes the microseconds it received; the record keeps them.
        EXPECT_EQ(record["time"], stamp) << record.dump();
    }
    EXPECT_EQ(messages, (std::set<std::string>{"order 0 delayed", "order 1 delayed", "order 2 delayed"}));
}

// syslog-ng's elasticsearch-http() destination, unpacked from Debian's packages into the build (it
// conflicts with rsyslog as a package): bulk bodies of `index` actions in application/x-ndjson,
// with HTTP Basic, the unit named by the index.
TEST_F(CollectorsEndToEnd, SyslogNgElasticsearchHttp) {
    auto syslogNg = testsupport::unpackSyslogNg(sourceDir, RAVIX_BUILD_DIR);
    // The reason why syslog-ng could not be unpacked becomes the reason for the skip.
    if (!syslogNg.problem.empty()) GTEST_SKIP() << syslogNg.problem;
    auto dir = work.path() / "syslog-ng";
    std::filesystem::create_directories(dir);
    int inputPort = freePort();
    std::ofstream(dir / "syslog-ng.conf")
        << "@version: 3.38\n"
        << "@include \"" << syslogNg.scl("elasticsearch/elastic-http.conf").string() << "\"\n"
        << "options { keep-hostname(yes); };\n"
        << "source s_in { network(ip(\"127.0.0.1\") port(" << inputPort << ") transport(\"tcp\")); };\n"
        << "destination d_ravix { elasticsearch-http(url(\"http://127.0.0.1:" << port << "/_bulk\")"
        << " index(\"app-logs\") type(\"\") user(\"" << ak << "\") password(\"" << token << "\")"
        << " batch_lines(10) batch_timeout(200)); };\n"
        << "log { source(s_in); destination(d_ravix); };\n";
    testsupport::Background daemon(syslogNg.command(dir / "syslog-ng.conf", dir), dir / "out.log", dir / "err.log",
                                   syslogNg.environment());
    std::string frames;
    // BSD frames, newline framed, as network() reads them; severity warning (4) of local0 (16).
    for (int i = 0; i < 3; ++i) frames += "<132>May  1 10:00:0" + std::to_string(i) + " web-2 cart[7]: basket " + std::to_string(i) + " kept\n";
    bool sent = false;
    // sendTcp waits for the listener by itself; this loop also repeats a send that failed after
    // the connection was made.
    for (int tries = 0; tries < 50 && !sent; ++tries) {
        sent = sendTcp(inputPort, frames);
        if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(sent) << daemonOutput(dir);
    std::vector<Json> records;
    // waitForRecords would not do here: the frames are stamped 1 May without a year, which is
    // mostly more than a day from now. The search therefore starts at 0.
    for (int i = 0; i < 120 && records.size() < 3; ++i) {
        auto page = ravix({"log", "getLogs", "--project_code=" + project, "--unit_code=" + unit,
                           "--start_time=0", "--end_time=" + std::to_string(std::time(nullptr) + 86400), "--limit=10"});
        auto logs = page["data"]["logs"];
        records.assign(logs.begin(), logs.end());
        if (records.size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_EQ(records.size(), 3u) << daemonOutput(dir) << local->err();
    std::set<std::string> messages;
    // value() with a default turns a missing member into a failed comparison instead of an
    // exception. For time and @timestamp the defaults differ, so that a record lacking both does
    // not pass as equal.
    for (const auto& record : records) {
        messages.insert(record.value("MESSAGE", ""));
        EXPECT_EQ(record.value("HOST", ""), "web-2") << record.dump();
        EXPECT_EQ(record.value("PROGRAM", ""), "cart") << record.dump();
        EXPECT_EQ(record.value("PID", ""), "7") << record.dump();
        EXPECT_EQ(record.value("PRIORITY", ""), "warning") << record.dump();
        // The document's @timestamp is the record's time: syslog-ng's reading of the BSD stamp.
        EXPECT_EQ(record.value("time", ""), record.value("@timestamp", "-")) << record.dump();
        // The year is left out, since the frame has none and syslog-ng chooses it; the last digit
        // is the number of the frame.
        EXPECT_NE(record.value("time", "").find("-05-01T10:00:0"), std::string::npos) << record.dump();
    }
    EXPECT_EQ(messages, (std::set<std::string>{"basket 0 kept", "basket 1 kept", "basket 2 kept"}));
}

TEST_F(CollectorsEndToEnd, OpenTelemetryExportersInJsonAndProtobuf) {
    if (nodeClientsMissing()) {
        GTEST_SKIP() << "Node.js or the npm clients of tests/collectors are missing (scripts/setup.sh runs npm ci)";
    }
    // The unit by its code, in the header; then the protobuf exporter, its bodies chunked.
    for (const char* encoding : {"json", "protobuf"}) {
        // Each run sends 4 records, and both runs go to the same unit, so 8 are awaited below.
        auto sent = runNode("otel_logs.mjs", {encoding, endpoint, token, unit, "4"});
        ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
    }
    auto records = waitForRecords(8);
    ASSERT_EQ(records.size(), 8u) << local->err();
    std::map<std::string, int> perEncoding;
    // Exactly nine digits of fraction are required: a time cut to milliseconds or microseconds on
    // the way would not match.
    const std::regex nanosecondTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z)");
    for (const auto& record : records) {
        ++perEncoding[record["encoding"].get<std::string>()];
        EXPECT_EQ(record["app"], "checkout");
        EXPECT_EQ(record["host"], "web-1");
        EXPECT_EQ(record["level"], "warn");
        // 13 is OpenTelemetry's number for WARN; the record keeps it beside the level's name.
        EXPECT_EQ(record["severity_number"], 13);
        EXPECT_EQ(record["scope"], "cart");
        // The expected text is built from the record's own order.id, so the check holds in
        // whatever order the records come.
        EXPECT_EQ(record["message"], "payment retried " + std::to_string(record["order.id"].get<int>()));
        EXPECT_TRUE(std::regex_match(record["time"].get<std::string>(), nanosecondTime)) << record.dump();
    }
    // Comparing the whole map shows that both encodings arrived in full and that no record names
    // another one.
    EXPECT_EQ(perEncoding, (std::map<std::string, int>{{"json", 4}, {"protobuf", 4}}));
}

TEST_F(CollectorsEndToEnd, PinoLokiWithBasicAuthentication) {
    if (nodeClientsMissing()) {
        GTEST_SKIP() << "Node.js or the npm clients of tests/collectors are missing (scripts/setup.sh runs npm ci)";
    }
    // Here the unit is given by its name and the key goes along with the token, where the
    // OpenTelemetry test passes the unit's code and the token alone.
    auto sent = runNode("pino_loki.mjs", {endpoint, ak, token, "app-logs", "3"});
    ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
    auto records = waitForRecords(3);
    ASSERT_EQ(records.size(), 3u) << local->err();
    for (const auto& record : records) {
        EXPECT_EQ(record["app"], "shop");
        EXPECT_EQ(record["level"], "warn");
        // pino's own line is the message, as the push API carries it.
        Json line = Json::parse(record["message"].get<std::string>());
        // The message is itself JSON text, so it is parsed a second time to reach pino's members.
        EXPECT_EQ(line["msg"], "stock low " + std::to_string(line["orderId"].get<int>()));
    }
}

// This needs no collector, so it uses the plain fixture. The server runs twice: first to create
// the unit, whose code --load needs, then to load the file into it.
TEST_F(ProcessTest, LoadReadsPlainTextWhenTold) {
    startAndConfigure();
    std::string project = ravix({"project", "createProject", "--project_name=text"})["data"]["projectCode"];
    std::string unit = ravix({"logUnit", "createLogUnit", "--project_code=" + project, "--unit_name=lines"})["data"]
                                ["unitCode"];
    ASSERT_EQ(local->stop(), 0);
    auto file = work.path() / "app.log";
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the server reads it. The empty second line must give no record: four lines, three
    // records.
    std::ofstream(file) << "2024-05-01T10:40:00.250Z started\n\n"
                        << "127.0.0.1 - - [01/May/2024:12:40:01 +0200] \"GET / HTTP/1.1\" 200 5\n"
                        << "May  1 10:40:02 web-1 app: from syslog\n";
    startAndConfigure({"--load-format", "text", "--load", unit + "=" + file.string()});
    // The start, 1714560000, is 2024-05-01T10:40:00Z, a quarter of a second before the first
    // record.
    auto page = ravix({"log", "getLogs", "--project_code=" + project, "--unit_code=" + unit,
                       "--start_time=1714560000", "--end_time=" + std::to_string(std::time(nullptr) + 86400)});
    auto logs = page["data"]["logs"];
    ASSERT_EQ(logs.size(), 3u) << page.dump();
    EXPECT_EQ(logs[0], (Json{{"time", "2024-05-01T10:40:00.250Z"}, {"message", "2024-05-01T10:40:00.250Z started"}}));
    // The access log's 12:40:01 at +0200 is 10:40:01 in UTC.
    EXPECT_EQ(logs[1]["time"], "2024-05-01T10:40:01Z");
    EXPECT_EQ(logs[2]["message"], "May  1 10:40:02 web-1 app: from syslog");
    // A syslog stamp has no year: the load's, or the one before when that would be ahead of it.
    EXPECT_NE(logs[2]["time"].get<std::string>().find("-05-01T10:40:02Z"), std::string::npos) << logs[2];
}

}  // namespace
}  // namespace local
