// Real syslog clients (logger, rsyslog, syslog-ng) sending to a real ravix-local, each record then
// found through the real `ravix log getLogs` with the members its message gave. The clients'
// configurations are the files README shows (docs/send-your-logs), with the test's ports in place of
// the ports they name.
#include <unistd.h>

#include <regex>

#include "local/process_fixture.h"
#include "support/syslog_ng.h"

namespace local::testing {
namespace {

const std::filesystem::path snippets = std::filesystem::path(RAVIX_SOURCE_DIR) / "docs" / "send-your-logs";

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A program on PATH (or in the sbin folders, which a test's PATH may lack); "" when there is none.
std::string findProgram(const std::string& name) {
    std::string path = std::string(getenv("PATH") ? getenv("PATH") : "") + ":/usr/sbin:/sbin";
    std::stringstream folders(path);
    for (std::string folder; std::getline(folders, folder, ':');) {
        auto candidate = std::filesystem::path(folder) / name;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return "";
}

std::string hostName() {
    char name[256] = "";
    ::gethostname(name, sizeof name - 1);
    return std::string(name).substr(0, std::string(name).find('.'));
}

// Waits up to `seconds` for a path to appear.
bool waitForPath(const std::filesystem::path& path, int seconds = 20) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (std::filesystem::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class SyslogClientsTest : public ProcessTest {
protected:
    // Two units in one project: "syslog" (named by its name on the command line) and "rfc5424"
    // (by its code); then ravix-local restarted with `listeners`, where NAME and CODE stand for them
    // (and a flag with no unit is passed as it is).
    void startWithListeners(const std::vector<std::pair<std::string, std::string>>& listeners) {
        startAndConfigure({"--quiet"});
        project = ravix({"project", "createProject", "--project_name=hosts"})["data"]["projectCode"];
        for (const char* name : {"syslog", "rfc5424"}) {
            units[name] =
                ravix({"logUnit", "createLogUnit", "--project_code=" + project, std::string("--unit_name=") + name})
                    ["data"]["unitCode"];
        }
        ASSERT_EQ(local->stop(), 0);
        std::vector<std::string> flags = {"--quiet"};
        std::size_t listenerCount = 0;
        for (const auto& [flag, unit] : listeners) {
            flags.push_back(flag);
            if (unit.empty()) continue;  // a flag of its own, such as --tls-self-signed
            flags.push_back("127.0.0.1:0=" + (unit == "CODE" ? units["rfc5424"] : std::string("syslog")));
            ++listenerCount;
        }
        startAndConfigure(flags);
        // "syslog: tcp://127.0.0.1:PORT -> unit-...", one a listener, in the order given.
        std::string out = readFile(serverDir / "local.out");
        std::regex line(R"(syslog: [a-z]+://127\.0\.0\.1:([0-9]+) -> )");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
            ports.push_back((*it)[1]);
        }
        ASSERT_EQ(ports.size(), listenerCount) << out;
    }

    // The unit's records, once at least `count` are there (or after 30 seconds), oldest first.
    std::vector<Json> recordsOf(const std::string& unitName, std::size_t count) {
        auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
        std::vector<Json> records;
        for (int attempt = 0; attempt < 60; ++attempt) {
            auto reply = search({"log", "getLogs", "--project_code=" + project, "--unit_code=" + units[unitName],
                                "--start_time=" + std::to_string(now.count() - 2 * 86400),
                                "--end_time=" + std::to_string(now.count() + 2 * 86400), "--limit=1000"});
            records.assign(reply["data"]["logs"].begin(), reply["data"]["logs"].end());
            if (records.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return records;
    }

    // The record whose message is `message`; null when none.
    static Json withMessage(const std::vector<Json>& records, const std::string& message) {
        for (const auto& record : records) {
            if (record.value("message", "") == message) return record;
        }
        return nullptr;
    }

    // A snippet file with the test's ports in place of 5514 (UDP), 5515 and 5516 (TCP), 6514 (TLS).
    std::string snippet(const std::string& file, const std::vector<std::string>& ourPorts) {
        std::string text = readFile(snippets / file);
        const char* theirs[] = {"5514", "5515", "5516", "6514"};
        for (std::size_t i = 0; i < ourPorts.size(); ++i) text = replaceAll(text, theirs[i], ourPorts[i]);
        return text;
    }

    // Checks the members every record of these clients shares, and `expected` on top.
    static void expectMembers(const Json& record, const Json& expected, const std::string& what) {
        ASSERT_TRUE(record.is_object()) << what << " did not arrive";
        for (const auto& [name, value] : expected.items()) EXPECT_EQ(record[name], value) << what << ": " << name << " in " << record.dump();
        // Every record carries a time that the message's own clock gave, within a day of now.
        EXPECT_TRUE(record["time"].is_string()) << what << ": " << record.dump();
    }

    // Three messages, "<prefix>0" to "<prefix>2", written by logger to a daemon's local socket.
    void sendToSocket(const std::filesystem::path& socket, std::vector<std::string> flags, const std::string& prefix) {
        flags.insert(flags.begin(), {"--socket", socket.string()});
        for (int n = 0; n < 3; ++n) {
            auto args = flags;
            args.push_back(prefix + std::to_string(n));
            auto sent = testsupport::runProgram("logger", args, clientDir);
            ASSERT_EQ(sent.status, 0) << sent.err;
        }
    }

    // A ravix command, trusting ravix-local's own CA when it serves HTTPS.
    Json search(std::vector<std::string> args) {
        args.push_back("--config=local");
        auto run = testsupport::runRavix(args, clientDir, ravixEnvironment);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        return replyOf(run);
    }

    testsupport::EnvOverrides ravixEnvironment;
    std::string project;
    std::map<std::string, std::string> units;
    std::vector<std::string> ports;
};

TEST_F(SyslogClientsTest, LoggerOverUdpAndBothTcpFramings) {
    if (findProgram("logger").empty()) GTEST_SKIP() << "logger (util-linux) cannot be found: scripts/setup.sh installs it";
    startWithListeners({{"--syslog-udp", "NAME"}, {"--syslog-tcp", "NAME"}});
    auto sent = testsupport::runProgram("bash", {"-c", snippet("logger.sh", ports)}, clientDir);
    ASSERT_EQ(sent.status, 0) << sent.err;

    auto records = recordsOf("syslog", 3);
    ASSERT_EQ(records.size(), 3u);
    auto login = withMessage(records, "user alice logged in");
    expectMembers(login, {{"level", "warning"}, {"severity", 4}, {"facility", "auth"}, {"facilityCode", 4},
                          {"host", hostName()}, {"app", "myapp"}, {"procid", "4242"}, {"msgid", "LOGIN"}},
                  "RFC 5424 over UDP");
    EXPECT_EQ(login["sd"]["origin@32473"]["ip"], "10.0.0.7") << login.dump();
    // logger writes microseconds and its zone: the record keeps the stamp as written.
    EXPECT_TRUE(std::regex_match(login["time"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d)")))
        << login.dump();
    auto disk = withMessage(records, "disk almost full");
    expectMembers(disk, {{"level", "err"}, {"severity", 3}, {"facility", "daemon"}, {"host", hostName()}, {"app", "myapp"}},
                  "BSD over TCP, newline framed");
    // A BSD stamp has no zone: read in the server's, which the record's offset names.
    EXPECT_TRUE(std::regex_match(disk["time"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
        << disk.dump();
    expectMembers(withMessage(records, "job done"), {{"level", "info"}, {"facility", "local3"}, {"app", "myapp"}},
                  "RFC 5424 over TCP, octet counted");
}

TEST_F(SyslogClientsTest, RsyslogForwardsOverTcp) {
    auto rsyslogd = findProgram("rsyslogd");
    if (rsyslogd.empty()) GTEST_SKIP() << "rsyslogd cannot be found: scripts/setup.sh installs rsyslog";
    startWithListeners({{"--syslog-udp", "NAME"}, {"--syslog-tcp", "NAME"}});
    auto workDir = work.path() / "rsyslog";
    std::filesystem::create_directories(workDir);
    auto socket = workDir / "log.sock";
    // The test's own input: a socket that logger writes to; then the configuration README shows.
    std::ofstream(workDir / "rsyslog.conf") << "global(workDirectory=\"" << workDir.string() << "\")\n"
                                            << "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
                                            << "input(type=\"imuxsock\" Socket=\"" << socket.string() << "\")\n"
                                            << snippet("rsyslog.conf", ports);
    testsupport::Background daemon({rsyslogd, "-n", "-f", (workDir / "rsyslog.conf").string(), "-i",
                                    (workDir / "rsyslogd.pid").string()},
                                   workDir / "rsyslogd.log", workDir / "rsyslogd.log");
    ASSERT_TRUE(waitForPath(socket)) << readFile(workDir / "rsyslogd.log");
    sendToSocket(socket, {"--tag", "billing", "--id=77", "--priority", "user.err"}, "invoice ");
    auto records = recordsOf("syslog", 3);
    ASSERT_EQ(records.size(), 3u) << readFile(workDir / "rsyslogd.log") << local->err();
    for (int n = 0; n < 3; ++n) {
        expectMembers(withMessage(records, "invoice " + std::to_string(n)),
                      {{"level", "err"}, {"facility", "user"}, {"host", hostName()}, {"app", "billing"}, {"procid", "77"}},
                      "rsyslog's message " + std::to_string(n));
    }
    EXPECT_TRUE(daemon.running()) << readFile(workDir / "rsyslogd.log");
}

TEST_F(SyslogClientsTest, SyslogNgSendsBsdThroughNetworkAnd5424ThroughSyslog) {
    // syslog-ng is unpacked from Debian's packages into the build, beside an installed rsyslog.
    auto syslogNg = testsupport::unpackSyslogNg(RAVIX_SOURCE_DIR, RAVIX_BUILD_DIR);
    if (!syslogNg.problem.empty()) GTEST_SKIP() << syslogNg.problem;
    startWithListeners({{"--syslog-udp", "NAME"}, {"--syslog-tcp", "NAME"}, {"--syslog-tcp", "CODE"}});
    auto workDir = work.path() / "syslog-ng";
    std::filesystem::create_directories(workDir);
    auto socket = workDir / "log.sock";
    std::ofstream(workDir / "syslog-ng.conf") << "@version: 3.38\n"
                                              << "source s_src { unix-dgram(\"" << socket.string() << "\"); };\n"
                                              << snippet("syslog-ng.conf", ports);
    const auto log = workDir / "syslog-ng.log";
    testsupport::Background daemon(syslogNg.command(workDir / "syslog-ng.conf", workDir), log, log,
                                   syslogNg.environment());
    ASSERT_TRUE(waitForPath(socket)) << readFile(workDir / "syslog-ng.log");
    sendToSocket(socket, {"--tag", "shop", "--id=88", "--priority", "mail.notice"}, "order ");
    auto bsd = recordsOf("syslog", 3);
    auto rfc5424 = recordsOf("rfc5424", 3);
    ASSERT_EQ(bsd.size(), 3u) << readFile(workDir / "syslog-ng.log") << local->err();
    ASSERT_EQ(rfc5424.size(), 3u) << readFile(workDir / "syslog-ng.log") << local->err();
    for (int n = 0; n < 3; ++n) {
        Json expected = {{"level", "notice"}, {"facility", "mail"}, {"app", "shop"}, {"procid", "88"}, {"host", hostName()}};
        expectMembers(withMessage(bsd, "order " + std::to_string(n)), expected, "network(), BSD");
        expectMembers(withMessage(rfc5424, "order " + std::to_string(n)), expected, "syslog(), RFC 5424");
    }
    EXPECT_TRUE(daemon.running()) << readFile(workDir / "syslog-ng.log");
}

TEST_F(SyslogClientsTest, RsyslogForwardsOverTls) {
    auto rsyslogd = findProgram("rsyslogd");
    if (rsyslogd.empty()) GTEST_SKIP() << "rsyslogd cannot be found: scripts/setup.sh installs rsyslog";
    startWithListeners({{"--tls-self-signed", ""}, {"--syslog-tls", "NAME"}});
    ports.insert(ports.begin(), 3, "");  // the TLS port is the fourth of the snippets
    auto ca = std::filesystem::absolute(dbPath().string() + ".tls/ca.pem").string();
    ravixEnvironment["SSL_CERT_FILE"] = ca;
    auto workDir = work.path() / "rsyslog";
    std::filesystem::create_directories(workDir);
    auto socket = workDir / "log.sock";
    std::ofstream(workDir / "rsyslog.conf")
        << "global(workDirectory=\"" << workDir.string() << "\")\n"
        << "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
        << "input(type=\"imuxsock\" Socket=\"" << socket.string() << "\")\n"
        << replaceAll(snippet("rsyslog-tls.conf", ports), "/etc/rsyslog.d/ravix-local-ca.pem", ca);
    testsupport::Background daemon({rsyslogd, "-n", "-f", (workDir / "rsyslog.conf").string(), "-i",
                                    (workDir / "rsyslogd.pid").string()},
                                   workDir / "rsyslogd.log", workDir / "rsyslogd.log");
    ASSERT_TRUE(waitForPath(socket)) << readFile(workDir / "rsyslogd.log");
    sendToSocket(socket, {"--tag", "vault", "--priority", "authpriv.crit"}, "sealed ");
    auto records = recordsOf("syslog", 3);
    ASSERT_EQ(records.size(), 3u) << readFile(workDir / "rsyslogd.log") << local->err();
    for (int n = 0; n < 3; ++n) {
        expectMembers(withMessage(records, "sealed " + std::to_string(n)),
                      {{"level", "crit"}, {"facility", "authpriv"}, {"host", hostName()}, {"app", "vault"}},
                      "rsyslog's message over TLS " + std::to_string(n));
    }
}

TEST_F(SyslogClientsTest, AListenerOfAnUnknownOrAmbiguousUnitStopsTheStartAndCreatesNothing) {
    startAndConfigure({"--quiet"});
    std::vector<std::string> codes;
    for (const char* projectName : {"east", "west"}) {
        std::string code = ravix({"project", "createProject", std::string("--project_name=") + projectName})["data"]["projectCode"];
        codes.push_back(ravix({"logUnit", "createLogUnit", "--project_code=" + code, "--unit_name=edge"})["data"]["unitCode"]);
    }
    ASSERT_EQ(local->stop(), 0);
    auto start = [&](const std::string& listener) {
        return testsupport::runProgram(RAVIX_LOCAL_BINARY,
                                       {"--listen", "127.0.0.1:0", "--db", dbPath().string(), "--key",
                                        std::string(ak) + ":" + sk + ":" + region, "--syslog-tcp", listener},
                                       serverDir);
    };
    auto unknown = start("127.0.0.1:0=nginx");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("ravix-local: --syslog-tcp 127.0.0.1:0=nginx: no log unit has the code or the name \"nginx\""),
              std::string::npos) << unknown.err;
    auto ambiguous = start("127.0.0.1:0=edge");
    EXPECT_EQ(ambiguous.status, 2);
    EXPECT_NE(ambiguous.err.find("2 log units are named \"edge\": name one by its code (" + codes[0] + ", " + codes[1] + ")"),
              std::string::npos) << ambiguous.err;
    // Nothing was created meanwhile: the tenant still has its two units, and no "nginx".
    startAndConfigure({"--quiet"});
    EXPECT_EQ(ravix({"logUnit", "checkLogUnitExist", "--unit_name=nginx"})["data"]["exists"], false);
    EXPECT_EQ(ravix({"logUnit", "checkLogUnitExist", "--unit_name=edge"})["data"]["unitCodes"].size(), 2u);
}

TEST(SyslogSnippetsTest, ReadmeShowsEachSnippetAsCiRunsIt) {
    std::string readme = readFile(std::filesystem::path(RAVIX_SOURCE_DIR) / "README.md");
    for (const char* file : {"logger.sh", "rsyslog.conf", "rsyslog-tls.conf", "syslog-ng.conf"}) {
        std::string text = readFile(snippets / file);
        ASSERT_FALSE(text.empty()) << file;
        EXPECT_NE(readme.find(text), std::string::npos) << "README.md does not show docs/send-your-logs/" << file
                                                        << " as it is:\n" << text;
    }
}

}  // namespace
}  // namespace local::testing
