#pragma once
// End-to-end rows for the API commands: the real ravix binary in a fresh directory against a
// recording HTTP server on 127.0.0.1, checked against what arrived, what was printed and logged.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace e2e {

// The connection settings every row sends with.
inline constexpr const char* testAk = "test-ak";
inline constexpr const char* testSk = "test-sk";
inline constexpr const char* testRegion = "region-1";
// Replaced by the recording server's endpoint wherever it stands in a row's texts.
inline constexpr const char* endpointMark = "{endpoint}";

// The "Global Flags:" section that ends the help of every API command.
inline constexpr const char* connectionFlagsHelp =
    "Global Flags:\n"
    "  -a, --ak string          access_id\n"
    "  -c, --config string      use config.yaml ,such as: --config=huadong1\n"
    "  -e, --endpoint string    endpoint\n"
    "  -i, --region_id string   region_id\n"
    "  -s, --sk string          access_key\n";
// The connection-flag tail of every API command's example text.
inline constexpr const char* connectionExampleTail =
    " [--ak=<string> --sk=<string> --endpoint=<string> --region_id=<string> or --config=<string>]";

// How a row hands the connection settings to ravix.
enum class Connection {
    LongFlags,      // --ak A --sk S --endpoint E --region_id R
    Shorthands,     // -a A -s S -e E -i R
    ConfigSection,  // `ravix configure ... --region_name e2e` first, then -c e2e
};

// One successful command: its command line and everything it must send, print and log.
struct CommandCase {
    std::string name;               // row label; letters, digits and '_' (a test name)
    std::vector<std::string> args;  // group, command, own flags and positional words
    std::string method{};           // "GET" or "POST"
    std::string path{};
    std::string query{};            // the raw query as received, "" when none
    std::string body{};             // the exact body bytes, "" when none
    std::string printed{};          // what the command prints before "request url:"
    Connection connection = Connection::LongFlags;
    // The exact command-line entry of the audit log; when not given, only its head is checked.
    std::optional<std::string> logEntry = std::nullopt;
    bool logsCommandLine = true;    // two commands leave their command line out of the log
    int replyStatus = 200;
    std::string reply = R"({"code":0})";  // one line, so that log entries stay one line each
};

// A command line that must not reach the service: refused by the framework or missing settings.
struct RefusedCase {
    std::string name;               // row label; letters, digits and '_'
    std::vector<std::string> args;  // the whole command line after the program name
    int status;                     // 1 for a framework refusal, 0 for missing settings
    std::string out{};              // the exact standard output
    std::string errorLine;          // the first line of standard error, the command's usage after
                                    // it; empty when nothing may be printed there
};

// A row refused by the framework: exit 1, `message` on stdout and after "Error: " on stderr.
RefusedCase frameworkRefusal(std::string name, std::vector<std::string> args,
                             const std::string& message);
// A row stopped by missing connection settings: exit 0, nothing on stdout, `names` reported.
RefusedCase missingSettings(std::string name, std::vector<std::string> args,
                            const std::string& names);

// A row stopped by the command's own check: exit 0, `message` alone on stdout, stderr empty.
RefusedCase checkFailure(std::string name, std::vector<std::string> args,
                         const std::string& message);

// Runs the row and checks exit status 0, the exact output, exactly one request with its method,
// path, query, body, region header and valid signature, and the audit-log entries.
void expectCommand(const CommandCase& row);

// `args` followed by connection flags that pass validation (the endpoint is the server's), for
// refused rows that must fail for another reason.
std::vector<std::string> connected(std::vector<std::string> args);

// Runs the row and checks its exit status and output, that nothing was sent and nothing logged.
void expectRefused(const RefusedCase& row);

// Runs `ravix <group> <command> --help` and checks that it prints exactly `help` (exit 0).
void expectHelp(const std::string& group, const std::string& command, const std::string& help);

// `text` with every endpoint mark replaced by `endpoint`.
std::string withEndpoint(std::string text, const std::string& endpoint);

// The audit-log entries of `log` without their time stamps, one per line.
std::vector<std::string> logTexts(const std::string& log);

// Row names as GoogleTest prints parameters.
inline void PrintTo(const CommandCase& row, std::ostream* out) { *out << row.name; }
inline void PrintTo(const RefusedCase& row, std::ostream* out) { *out << row.name; }

// Names each parameterised test after its row.
struct RowName {
    template <class Row>
    std::string operator()(const testing::TestParamInfo<Row>& info) const {
        return info.param.name;
    }
};

}  // namespace e2e

// One test per row of `rows` (CommandCase rows), each run through expectCommand.
#define E2E_COMMAND_ROWS(Suite, rows)                                       \
    class Suite : public testing::TestWithParam<e2e::CommandCase> {};       \
    TEST_P(Suite, SendsPrintsAndLogs) { e2e::expectCommand(GetParam()); }   \
    INSTANTIATE_TEST_SUITE_P(Rows, Suite, testing::ValuesIn(rows), e2e::RowName())

// One test per row of `rows` (RefusedCase rows), each run through expectRefused.
#define E2E_REFUSED_ROWS(Suite, rows)                                         \
    class Suite : public testing::TestWithParam<e2e::RefusedCase> {};         \
    TEST_P(Suite, NothingSentNothingLogged) { e2e::expectRefused(GetParam()); } \
    INSTANTIATE_TEST_SUITE_P(Rows, Suite, testing::ValuesIn(rows), e2e::RowName())
