// The shell seen from outside: start-up, configure, missing settings, help and refusals.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/recording_server.h"
#include "support/temp_dir.h"

namespace {

using testsupport::runRavix;
using testsupport::TempDir;
namespace fs = std::filesystem;

// Reads in binary so that the comparison sees the exact bytes on disk. A file that cannot be
// opened also comes back as "", so a check for an empty config.yaml proves that the file exists
// only together with modeOf, whose stat fails on a missing path.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The mask drops the file type bits and leaves the permission bits, so results compare directly
// with octal values such as 0600. If stat fails, the expectation reports the path and the zeroed
// struct yields 0.
unsigned modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// Printed by the run that creates config.yaml. Tests that write the file beforehand, or have run
// the program once in the same directory, must not expect it.
constexpr const char* createdLine = "config.yaml 文件已创建\n";
constexpr const char* savedLine = "Configuration saved successfully!,See config.yaml\n";

// Kept as a std::string so that tests can append it to createdLine and cut it at "Usage:" for the
// unknown help topic.
const std::string rootHelp =
    "A CLI tool to interact with Varno Log Service.\n"
    "\n"
    "Usage:\n"
    "  ravix [command]\n"
    "\n"
    "Available Commands:\n"
    "  configure    Configure Log credentials(ak,sk,endpoint,regionId) save to config.yaml\n"
    "  dataDownload Varno Log Service Data Download openApi\n"
    "  help         Help about any command\n"
    "  instance     Varno Log Instance openApi\n"
    "  log          Varno Log Service OpenApi\n"
    "  logUnit      Varno Log LogUnit openApi\n"
    "  project      Varno Log projects openApi\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for ravix\n"
    "\n"
    "Use \"ravix [command] --help\" for more information about a command.\n";

// Shared by the help text of configure and by its refusals, which add one more newline after it.
// The default region_name also names the section that a save without that flag goes to: huadong1.
const std::string configureUsage =
    "Usage:\n"
    "  ravix configure [flags]\n"
    "\n"
    "Examples:\n"
    "ravix configure <--ak> <--sk> [<--endpoint> <--region_id> <--region_name>]\n"
    "\n"
    "Flags:\n"
    "  -a, --ak string            access_id\n"
    "  -e, --endpoint string      endpoint (default \"https://openapi.varnolog.com\")\n"
    "  -h, --help                 help for configure\n"
    "  -i, --region_id string     region_id (default \"7c4a8d09ca3762af61e59520943dc264\")\n"
    "  -n, --region_name string   region_name (default \"huadong1\")\n"
    "  -s, --sk string            access_key\n";

TEST(StartUp, FirstRunCreatesAnOwnerOnlyEmptyConfigAndLaterRunsDoNot) {
    TempDir dir;
    // An empty argument list prints the root help, after the file has been created.
    const auto first = runRavix({}, dir.path());
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, createdLine + rootHelp);
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(readFile(dir.path() / "config.yaml"), "");
    EXPECT_EQ(modeOf(dir.path() / "config.yaml"), 0600u);

    // The same directory is used again, so config.yaml is already there and the creation line must
    // be gone.
    const auto second = runRavix({"project"}, dir.path());
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out.find(createdLine), std::string::npos);
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins with
    // this text", whatever follows. The other prefix checks below work the same way.
    EXPECT_EQ(second.out.rfind("Varno Log projects openApi\n\nUsage:\n  ravix project [command]\n", 0),
              0u)
        << second.out;
}

TEST(StartUp, AWorkingDirectoryWhereConfigCannotBeCreatedEndsWithStatusTwo) {
    // Nobody, root included, may create files in /sys.
    const auto run = runRavix({"project"}, "/sys");
    // Status 2 sets a failed start apart from a refused command line, which ends with 1.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Permission denied\n");
}

TEST(StartUp, AConfigPathThatIsADirectoryIsNeverReplaced) {
    // A directory named config.yaml exists but is not a readable file: never replaced.
    TempDir dir;
    // The path exists, so start-up does not try to create it, and the output begins directly with
    // the save error.
    fs::create_directory(dir.path() / "config.yaml");
    const auto run = runRavix({"configure", "--ak", "A", "--sk", "S"}, dir.path());
    // A failed save still exits with 0. Scripts and tests have to tell it from a success by the
    // text on standard output.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("Error saving configuration: ", 0), 0u) << run.out;
    EXPECT_TRUE(fs::is_directory(dir.path() / "config.yaml"));
}

// Three saves into one file. Natural order compares the digits as a number, so huadong2 comes
// before huadong10, while plain character order would put huadong10 first because '1' sorts before
// '2'.
TEST(Configure, SavesSectionsInNaturalOrderAndReplacesOnlyItsOwn) {
    TempDir dir;
    auto run = runRavix({"configure", "--ak=A1", "--sk=S1", "--region_name=huadong10"}, dir.path());
    EXPECT_EQ(run.status, 0);
    // Both constants are const char*, which cannot be added to each other; wrapping the first in
    // std::string makes the + a concatenation.
    EXPECT_EQ(run.out, std::string(createdLine) + savedLine);
    // The short flags carry the same settings as the long ones, and the mixed-case name HuaDong2
    // is stored as huadong2.
    run = runRavix({"configure", "-a", "A2", "-s", "S2", "-e", "https://e2", "-i", "r2", "-n",
                    "HuaDong2"},
                   dir.path());
    EXPECT_EQ(run.out, savedLine);
    EXPECT_EQ(readFile(dir.path() / "config.yaml"),
              "config:\n"
              "    huadong2:\n"
              "        ak: A2\n"
              "        endpoint: https://e2\n"
              "        region_id: r2\n"
              "        sk: S2\n"
              "    huadong10:\n"
              "        ak: A1\n"
              "        endpoint: https://openapi.varnolog.com\n"
              "        region_id: 7c4a8d09ca3762af61e59520943dc264\n"
              "        sk: S1\n");
    // The mode is checked again after the second save, because rewriting a file can easily lose
    // the permissions it was created with.
    EXPECT_EQ(modeOf(dir.path() / "config.yaml"), 0600u);

    run = runRavix({"configure", "--ak=A3", "--sk=", "--region_name=huadong2"}, dir.path());
    EXPECT_EQ(run.out, savedLine);
    const std::string text = readFile(dir.path() / "config.yaml");
    EXPECT_NE(text.find("    huadong2:\n        ak: A3\n        endpoint: https://openapi.varnolog.com\n"
                        "        region_id: 7c4a8d09ca3762af61e59520943dc264\n        sk: \"\"\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("        ak: A1\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path() / "request.log"));  // configure writes no audit entry
}

TEST(Configure, KeepsOtherKeysOfTheFile) {
    TempDir dir;
    // The input uses two-space indents, a capitalised key and an inline list. After the save the
    // data is the same but the form is normalised: keys in lower case and sorted, four-space
    // indents, one list item per line.
    writeFile(dir.path() / "config.yaml", "Other:\n  Keep: [1, two]\nconfig:\n  x:\n    ak: old\n");
    const auto run = runRavix({"configure", "--ak=A", "--sk=S", "--region_name=a"}, dir.path());
    EXPECT_EQ(run.out, savedLine);
    EXPECT_EQ(readFile(dir.path() / "config.yaml"),
              "config:\n"
              "    a:\n"
              "        ak: A\n"
              "        endpoint: https://openapi.varnolog.com\n"
              "        region_id: 7c4a8d09ca3762af61e59520943dc264\n"
              "        sk: S\n"
              "    x:\n"
              "        ak: old\n"
              "other:\n"
              "    keep:\n"
              "        - 1\n"
              "        - two\n");
}

TEST(Configure, AnInvalidConfigFileIsNeverOverwritten) {
    TempDir dir;
    // The bracket is never closed, so the file cannot be parsed as YAML. Saving over it would
    // throw away whatever the user had in it.
    const std::string broken = "config: [unclosed\n  huadong1: {ak: x\n";
    writeFile(dir.path() / "config.yaml", broken);
    const auto run = runRavix({"configure", "--ak=A", "--sk=S"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("Error saving configuration: ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("config.yaml"), std::string::npos) << run.out;
    // The comparison is byte for byte: a refused save may not even tidy the file.
    EXPECT_EQ(readFile(dir.path() / "config.yaml"), broken);

    // An API command goes on with empty settings after one warning naming the file.
    const auto api = runRavix({"instance", "getInstanceStatus", "--config=huadong1"}, dir.path());
    EXPECT_EQ(api.status, 0);
    EXPECT_EQ(api.out, "");
    EXPECT_EQ(api.err.rfind("Warning: ", 0), 0u) << api.err;
    EXPECT_NE(api.err.find("config.yaml"), std::string::npos);
    // With the file unreadable, --config=huadong1 supplies nothing, so all four settings are
    // listed as missing, in this fixed order.
    EXPECT_NE(api.err.find("Error: Missing required parameters: ak, sk, endpoint, region_id\n"),
              std::string::npos)
        << api.err;
}

TEST(Configure, AFailedSaveLosesNothing) {
    // Permission bits do not stop root, so the save below would succeed and the test would fail
    // for the wrong reason.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root can write into a read-only directory";
    }
    TempDir dir;
    ASSERT_EQ(runRavix({"configure", "--ak=A", "--sk=S"}, dir.path()).status, 0);
    const std::string saved = readFile(dir.path() / "config.yaml");
    // Read and execute let the program enter the directory and read config.yaml, but without write
    // permission no file can be created, renamed or removed in it.
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    const auto run = runRavix({"configure", "--ak=B", "--sk=T", "-n", "other"}, dir.path());
    // Write permission comes back before the checks, since entries cannot be removed from the
    // directory without it.
    fs::permissions(dir.path(), fs::perms::owner_all);
    EXPECT_EQ(run.out.rfind("Error saving configuration: ", 0), 0u) << run.out;
    EXPECT_EQ(readFile(dir.path() / "config.yaml"), saved);
}

TEST(Configure, RunsInParallelEachKeepTheirSection) {
    // What provisioning scripts do: many sections saved at once into one directory.
    constexpr int runs = 20;
    TempDir dir;
    // With the file already present no run prints the creation line, so each output must equal
    // savedLine exactly, whichever run comes first.
    writeFile(dir.path() / "config.yaml", "");
    // Sized before the threads start: each thread writes its own element and the vector never
    // reallocates, so no lock is needed.
    std::vector<testsupport::RunResult> results(runs);
    std::vector<std::thread> threads;
    for (int i = 0; i < runs; ++i) {
        // i is captured by value because the loop changes it while the threads run; the rest is
        // captured by reference and outlives them thanks to the joins below.
        threads.emplace_back([&, i] {
            results[i] = runRavix({"configure", "--ak=A" + std::to_string(i), "--sk=S", "--region_name=s" + std::to_string(i)},
                                  dir.path());
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result.out, savedLine) << result.err;
    const std::string saved = readFile(dir.path() / "config.yaml");
    for (int i = 0; i < runs; ++i) {
        // The indent before the name and the colon after it keep s1 from matching inside s10 to
        // s19. Looking for the ak line in the same string also proves that the section holds its
        // own key and not that of another run.
        EXPECT_NE(saved.find("    s" + std::to_string(i) + ":\n        ak: A" + std::to_string(i) + "\n"),
                  std::string::npos)
            << i << "\n" << saved;
    }
    // Nothing is left beside the file: the lock is on the directory, the temporary files are gone.
    EXPECT_EQ(testsupport::listDirectory(dir.path()), std::vector<std::string>{"config.yaml"});
}

// A save writes the whole file anew, so bytes that are not UTF-8 block it even in a section the
// command does not touch. The message names the flag when the bad value came from the command
// line, and the key path when it came from the file.
TEST(Configure, RefusesWhatTheFileCannotCarryUnchanged) {
    const std::string kept =
        "config:\n"
        "    old:\n"
        "        ak: A\xff\n"  // written by hand or by another tool: not UTF-8
        "        sk: S\n";
    const struct {
        std::string name;
        std::vector<std::string> args;
        std::string file;     // config.yaml before (and after: it never changes)
        std::string message;
    } cases[] = {
        {"value not UTF-8", {"configure", "--ak=A\xff", "--sk=S"}, "",
         "the value of --ak is not valid UTF-8"},
        {"section name not UTF-8", {"configure", "--ak=A", "--sk=S", "-n", "s\xe4"}, "",
         "the value of --region_name is not valid UTF-8"},
        {"untouched entry not UTF-8", {"configure", "--ak=A", "--sk=S", "-n", "new"}, kept,
         "the value of config.old.ak is not valid UTF-8 in config.yaml"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // Written even when c.file is empty, so that start-up finds a config.yaml and the output
        // holds the error line alone.
        writeFile(dir.path() / "config.yaml", c.file);
        const auto run = runRavix(c.args, dir.path());
        EXPECT_EQ(run.status, 0) << c.name;
        EXPECT_EQ(run.out, "Error saving configuration: " + c.message + "\n") << c.name;
        EXPECT_EQ(readFile(dir.path() / "config.yaml"), c.file) << c.name;
    }
}

TEST(Configure, ValuesComeBackUnchangedThroughTheFile) {
    // Each value is saved as the secret key and must sign the next request exactly.
    testsupport::RecordingServer server;
    // Values that YAML would change if written bare: 0123, true, null and the date could turn into
    // other types, blanks at the ends would be trimmed, and #hash would become a comment. "\x07"
    // and "bell" are separate literals because b and e are hex digits and would otherwise be read
    // as part of the escape.
    const std::vector<std::string> values = {
        "with blanks", "a: b", "it's \"quoted\"", "line1\nline2", "华东 区域", "0123", "true",
        "yes", " lead", "trail ", "#hash", "tab\tin", "- dash", "null", "2024-01-01", "\x07" "bell",
        ""};
    for (const std::string& value : values) {
        TempDir dir;
        ASSERT_EQ(runRavix({"configure", "--ak=A", "--sk=" + value, "--endpoint=" + server.endpoint(),
                            "--region_id=R", "--region_name=Sec"},
                           dir.path())
                      .out,
                  std::string(createdLine) + savedLine);
        // One server serves all the values, so requests are counted from here and not from zero.
        const std::size_t before = server.requestCount();
        // The section was saved as Sec and is asked for as SEC: the lookup ignores case.
        const auto run = runRavix({"instance", "getInstanceStatus", "-c", "SEC"}, dir.path());
        EXPECT_EQ(run.status, 0) << value;
        // An empty key is saved without complaint but counts as missing when it is used: sk alone
        // is reported and no request goes out.
        if (value.empty()) {
            EXPECT_EQ(run.err.rfind("Error: Missing required parameters: sk\n", 0), 0u) << run.err;
            EXPECT_EQ(server.requestCount(), before);
            continue;
        }
        // An assertion and not an expectation, because requests().back() below needs at least one
        // request.
        ASSERT_EQ(server.requestCount(), before + 1) << value << run.out << run.err;
        // The signature is checked with the original value as the key, so a single changed byte on
        // the way through the file would show. No result means no objection.
        EXPECT_EQ(testsupport::verifySignature(server.requests().back(), "A", value), std::nullopt)
            << value;
    }
}

TEST(AuditLog, AnUnwritableLogIsReportedOnceAndChangesNothingElse) {
    testsupport::RecordingServer server;
    server.setReply(200, "{\"status\":\"running\"}");
    TempDir dir;
    // A directory in the log's place makes opening it for writing fail for root too, which
    // permission bits would not.
    fs::create_directory(dir.path() / "request.log");
    const auto run = runRavix({"instance", "getInstanceStatus", "-a", "A", "-s", "S", "-e",
                               server.endpoint(), "-i", "R"},
                              dir.path());
    EXPECT_EQ(run.status, 0);
    // The URL and the reply are printed in full although their log entries could not be written.
    EXPECT_EQ(run.out, std::string(createdLine) + "request url: " + server.endpoint() +
                           "/v1/usage/instance/getInstanceStatus\nresponse: {\"status\":\"running\"}\n");
    // Three entries were lost (command line, URL, reply): one line says so.
    EXPECT_EQ(run.err, "Warning: the audit log request.log was not written: "
                       "无法打开日志文件: open request.log: is a directory\n");
}

TEST(MissingSettings, AreReportedWithUsageAndStopBeforeTheLog) {
    TempDir dir;
    // --endpoint= is given but empty and therefore listed as missing along with sk and region_id,
    // while ak is not.
    const auto run = runRavix({"project", "countProject", "--ak=A", "--endpoint="}, dir.path());
    EXPECT_EQ(run.status, 0);
    // config.yaml is created before the settings are checked, so its line appears even for a run
    // that goes no further.
    EXPECT_EQ(run.out, createdLine);
    EXPECT_EQ(run.err.rfind("Error: Missing required parameters: sk, endpoint, region_id\nUsage:\n"
                            "  ravix project countProject [flags]\n",
                            0),
              0u)
        << run.err;
    // The settings check comes before the first audit entry, so an incomplete command leaves no
    // log file behind.
    EXPECT_FALSE(fs::exists(dir.path() / "request.log"));
}

TEST(MissingSettings, FlagsWinOverTheSectionEntryByEntry) {
    TempDir dir;
    // Without --region_name this goes to the default section huadong1, which the call with
    // --config=HUADONG1 reads back.
    runRavix({"configure", "--ak=A", "--sk=S", "--endpoint=http://127.0.0.1:1", "--region_id=R"},
             dir.path());
    // Without --config the file is not consulted.
    auto run = runRavix({"instance", "getInstanceInfo"}, dir.path());
    EXPECT_EQ(run.err.rfind("Error: Missing required parameters: ak, sk, endpoint, region_id\n", 0),
              0u);
    // An empty flag falls back to the file; a non-empty one wins.
    run = runRavix({"instance", "getInstanceInfo", "--config=HUADONG1", "--endpoint=",
                    "--region_id=mine"},
                   dir.path());
    EXPECT_EQ(run.status, 0);
    // The address can only have come from the file, since the --endpoint flag was empty.
    EXPECT_NE(run.out.find("request url: http://127.0.0.1:1/v1/usage/instance/getInstanceInfo\n"),
              std::string::npos)
        << run.out;
    // A section that does not exist behaves as an empty file.
    run = runRavix({"instance", "getInstanceInfo", "--config=nosuch"}, dir.path());
    EXPECT_EQ(run.err.rfind("Error: Missing required parameters: ak, sk, endpoint, region_id\n", 0),
              0u);
}

// One refused command line. The message stands alone on standard output, and on standard error
// between "Error: " and errTail.
struct Refusal {
    std::vector<std::string> args;
    std::string message;
    std::string errTail;  // what follows the "Error: " line on stderr
};

TEST(Dispatch, RefusalsPrintTheMessageOnBothStreamsAndExitOne) {
    const std::vector<Refusal> rows = {
        {{"nosuch"}, "unknown command \"nosuch\" for \"ravix\"", "Run 'ravix --help' for usage.\n"},
        {{"projet"},
         "unknown command \"projet\" for \"ravix\"\n\nDid you mean this?\n\tproject\n",
         "Run 'ravix --help' for usage.\n"},
        {{"configure", "--ak=A"}, "required flag(s) \"sk\" not set", configureUsage + "\n"},
        {{"configure"}, "required flag(s) \"ak\", \"sk\" not set", configureUsage + "\n"},
        {{"configure", "--nosuch"}, "unknown flag: --nosuch", configureUsage + "\n"},
        {{"configure", "--ak"}, "flag needs an argument: --ak", configureUsage + "\n"},
    };
    for (const Refusal& row : rows) {
        // A fresh directory for each row makes the creation line part of every expected output:
        // start-up comes before the command line is judged.
        TempDir dir;
        const auto run = runRavix(row.args, dir.path());
        EXPECT_EQ(run.status, 1) << row.message;
        EXPECT_EQ(run.out, createdLine + row.message + "\n");
        // The message for projet ends in a newline of its own, so a blank line follows its
        // suggestion on both streams.
        EXPECT_EQ(run.err, "Error: " + row.message + "\n" + row.errTail);
        EXPECT_FALSE(fs::exists(dir.path() / "request.log"));
    }
}

TEST(Dispatch, HelpIsPrintedOnStandardOutputWithStatusZero) {
    TempDir dir;
    // Creates config.yaml first, so that the outputs below can be compared without the creation
    // line.
    runRavix({}, dir.path());
    // The first element spells out its type because the bare braces after it give the compiler
    // nothing to deduce one from.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"help"}, {"-h"}}) {
        const auto run = runRavix(args, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, rootHelp);
        EXPECT_EQ(run.err, "");
    }
    const auto configure = runRavix({"help", "configure"}, dir.path());
    EXPECT_EQ(configure.out,
              "Configure Log credentials(ak,sk,endpoint,regionId) save to config.yaml\n\n" +
                  configureUsage);
    // An unknown word after a group prints the help of that group with status 0, unlike an unknown
    // word at the top level, which is refused with status 1.
    const auto group = runRavix({"project", "nosuch", "words"}, dir.path());
    EXPECT_EQ(group.status, 0);
    EXPECT_EQ(group.out.rfind("Varno Log projects openApi\n", 0), 0u);

    const auto unknown = runRavix({"help", "nosuch", "x"}, dir.path());
    EXPECT_EQ(unknown.status, 0);
    EXPECT_EQ(unknown.out, "");
    // The words are listed one by one in backticks, and the root help follows from "Usage:" on,
    // without its description line. The status is still 0.
    EXPECT_EQ(unknown.err, "Unknown help topic [`nosuch` `x`]\n" +
                               rootHelp.substr(rootHelp.find("Usage:")));
}

}  // namespace
