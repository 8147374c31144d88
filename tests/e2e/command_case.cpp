/*
 * Runs the ravix binary in a fresh directory and compares its effects with a table row. For a
 * successful row, the words are completed with connection settings, a recording server answers the
 * request, and then the output, the received request and the audit log are checked in turn. A
 * refused row goes through the same set-up but must leave the server without requests and the
 * directory without a log. The server's address is known only at run time, so texts carry a mark
 * that is replaced just before use or comparison. The small builders fill in refused rows whose
 * status and output follow a fixed pattern.
 */
#include "e2e/command_case.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/process.h"
#include "support/recording_server.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::RecordedRequest;

// The same name is stored by configure and selected with -c, and rows spell it out in their
// expected log as "--config=e2e", so the three must change together.
constexpr const char* sectionName = "e2e";

// A fresh working directory whose "config.yaml" already exists, so that the run prints only
// what the command itself prints.
void prepareDirectory(const testsupport::TempDir& dir) {
    ASSERT_TRUE(testsupport::writeFile(dir.path() / "config.yaml", ""));
}

// Stores the test settings as a section of "config.yaml" with the real `configure` command.
void configureSection(const testsupport::TempDir& dir, const std::string& endpoint) {
    // This is a separate run before the tested one, so its output never mixes with what the row
    // expects. Only its exit status is checked.
    const auto result = testsupport::runRavix(
        {"configure", "--ak", testAk, "--sk", testSk, "--endpoint", endpoint, "--region_id",
         testRegion, "--region_name", sectionName},
        dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
}

// The row's words with the connection settings put right behind the group and command names.
std::vector<std::string> commandLine(const CommandCase& row, const std::string& endpoint) {
    std::vector<std::string> connection;
    switch (row.connection) {
    case Connection::LongFlags:
        connection = {"--ak", testAk, "--sk", testSk, "--endpoint", endpoint,
                      "--region_id", testRegion};
        break;
    case Connection::Shorthands:
        connection = {"-a", testAk, "-s", testSk, "-e", endpoint, "-i", testRegion};
        break;
    case Connection::ConfigSection:
        connection = {"-c", sectionName};  // the shorthand; the log shows the long form
        break;
    }
    std::vector<std::string> args;
    // Clamped so that a row with fewer than two words does not move the iterators past the end.
    // With Shorthands, {"logUnit", "updateTtl", "-u", "u7"} becomes logUnit updateTtl -a test-ak
    // -s test-sk -e URL -i region-1 -u u7.
    const std::size_t head = std::min<std::size_t>(2, row.args.size());
    args.insert(args.end(), row.args.begin(), row.args.begin() + head);
    args.insert(args.end(), connection.begin(), connection.end());
    for (auto word = row.args.begin() + head; word != row.args.end(); ++word) {
        args.push_back(withEndpoint(*word, endpoint));
    }
    return args;
}

void expectRequest(const CommandCase& row, const RecordedRequest& request) {
    EXPECT_EQ(request.method, row.method);
    EXPECT_EQ(request.path, row.path);
    EXPECT_EQ(request.query, row.query);
    EXPECT_EQ(request.body, row.body);
    // The count is checked separately so that a header sent twice is noticed too.
    EXPECT_EQ(request.headerCount("regionId"), 1u);
    EXPECT_EQ(request.header("regionId"), testRegion);
    // An empty result means that the signature matches; otherwise its text explains the failure.
    const auto mismatch = testsupport::verifySignature(request, testAk, testSk);
    EXPECT_FALSE(mismatch.has_value()) << mismatch.value_or("");
}

// The command line (when the command writes one), then the URL, then the reply.
void expectLog(const CommandCase& row, const std::string& log, const std::string& endpoint) {
    const std::vector<std::string> texts = logTexts(log);
    const std::size_t count = row.logsCommandLine ? 3 : 2;
    // Must stop here on a wrong count, because the entries are indexed below.
    ASSERT_EQ(texts.size(), count) << log;
    if (row.logsCommandLine) {
        if (row.logEntry) {
            EXPECT_EQ(texts[0], withEndpoint(*row.logEntry, endpoint));
        } else {
            // The blank at the end keeps "getIndex" from accepting an entry of "getIndexCount".
            const std::string head = "morlen log " + row.args.at(1) + " ";
            EXPECT_EQ(texts[0].substr(0, head.size()), head);
        }
    }
    // Counting from the end fits logs with and without the command line. The logged URL has no
    // query, even when the row sends one.
    EXPECT_EQ(texts[count - 2], endpoint + row.path);
    EXPECT_EQ(texts[count - 1], row.reply);
}

// The usage text of the leaf command named by the first two words, taken from its help.
std::string usageOf(const std::vector<std::string>& args, const fs::path& dir) {
    const auto help = testsupport::runRavix({args.at(0), args.at(1), "--help"}, dir);
    // The help is a description, an empty line and then the usage; skipping the two line breaks
    // leaves the usage alone. Help without an empty line is returned whole.
    const std::size_t start = help.out.find("\n\n");
    return start == std::string::npos ? help.out : help.out.substr(start + 2);
}

}  // namespace

std::vector<std::string> connected(std::vector<std::string> args) {
    // The endpoint goes in as the mark, and expectRefused puts the real address in its place.
    for (const char* word :
         {"--ak", testAk, "--sk", testSk, "--endpoint", endpointMark, "--region_id", testRegion}) {
        args.emplace_back(word);
    }
    return args;
}

RefusedCase frameworkRefusal(std::string name, std::vector<std::string> args,
                             const std::string& message) {
    return {.name = std::move(name), .args = std::move(args), .status = 1,
            .out = message + "\n", .errorLine = "Error: " + message};
}

RefusedCase missingSettings(std::string name, std::vector<std::string> args,
                            const std::string& names) {
    return {.name = std::move(name), .args = std::move(args), .status = 0, .out = "",
            .errorLine = "Error: Missing required parameters: " + names};
}

// The empty errorLine is what makes expectRefused demand an empty standard error.
RefusedCase checkFailure(std::string name, std::vector<std::string> args,
                         const std::string& message) {
    return {.name = std::move(name), .args = std::move(args), .status = 0,
            .out = message + "\n", .errorLine = ""};
}

std::string withEndpoint(std::string text, const std::string& endpoint) {
    const std::string mark = endpointMark;
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
        text.replace(at, mark.size(), endpoint);
        // Continues behind the inserted text, so an endpoint that contained the mark itself could
        // not cause an endless loop.
        at += endpoint.size();
    }
    return text;
}

std::vector<std::string> logTexts(const std::string& log) {
    // An entry starts with its RFC 3339 time and " - "; a text with line breaks runs on.
    static const std::regex stamp(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) - )");
    std::vector<std::string> texts;
    std::size_t begin = 0;
    // A line break at the end of the log leaves begin equal to the size, so no empty entry is
    // added.
    while (begin < log.size()) {
        std::size_t end = log.find('\n', begin);
        if (end == std::string::npos) {
            end = log.size();
        }
        const std::string line = log.substr(begin, end - begin);
        std::smatch match;
        if (std::regex_search(line, match, stamp)) {
            // Cuts off exactly what the pattern matched, 23 characters for a time ending in "Z":
            // 20 for the time and 3 for " - ".
            texts.push_back(line.substr(match.length(0)));
        } else if (!texts.empty()) {
            texts.back() += "\n" + line;
        } else {
            // A line before the first stamp is kept and marked, so that the count or comparison
            // fails visibly instead of losing it.
            texts.push_back("(no time stamp) " + line);
        }
        begin = end + 1;
    }
    return texts;
}

void expectCommand(const CommandCase& row) {
    testsupport::TempDir dir;
    prepareDirectory(dir);
    testsupport::RecordingServer server;
    server.setReply(row.replyStatus, row.reply);
    const std::string endpoint = server.endpoint();
    // The section has to be stored before the tested run, which reads it through -c.
    if (row.connection == Connection::ConfigSection) {
        configureSection(dir, endpoint);
    }

    const auto result = testsupport::runRavix(commandLine(row, endpoint), dir.path());

    // The exit status is 0 whatever replyStatus is, so a row answered with 500 must pass here as
    // well.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, withEndpoint(row.printed, endpoint) + "request url: " + endpoint +
                              row.path + "\nresponse: " + row.reply + "\n");
    const auto requests = server.requests();
    // Stops before front() would be called on an empty list.
    ASSERT_EQ(requests.size(), 1u);
    expectRequest(row, requests.front());
    expectLog(row, testsupport::readFile(dir.path() / "request.log"), endpoint);
}

void expectRefused(const RefusedCase& row) {
    testsupport::TempDir dir;
    prepareDirectory(dir);
    // The server listens although nothing may arrive: the words carry its real address, so a
    // request sent by mistake would be counted.
    testsupport::RecordingServer server;
    std::vector<std::string> args;
    for (const std::string& word : row.args) {
        args.push_back(withEndpoint(word, server.endpoint()));
    }

    const auto result = testsupport::runRavix(args, dir.path());

    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.out, row.out);
    if (row.errorLine.empty()) {
        EXPECT_EQ(result.err, "");
    } else {
        // A framework refusal ends its report with an empty line; the missing-settings error does not.
        const std::string trailer = row.status == 1 ? "\n" : "";
        // The expected usage comes from a second run with --help, which needs the first two words
        // to name a leaf command.
        EXPECT_EQ(result.err, row.errorLine + "\n" + usageOf(args, dir.path()) + trailer);
    }
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_FALSE(fs::exists(dir.path() / "request.log"));
}

void expectHelp(const std::string& group, const std::string& command, const std::string& help) {
    testsupport::TempDir dir;
    prepareDirectory(dir);
    const auto result = testsupport::runRavix({group, command, "--help"}, dir.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, help);
}

}  // namespace e2e
