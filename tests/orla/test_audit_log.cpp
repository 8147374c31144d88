// The request audit log: entry format, owner-only file, rotation at the size limit, cleanup of
// old rotated logs, error texts, and the command line rebuilt from the parsed flags.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "cli/command.h"
#include "cmd/pipeline.h"
#include "orla/utils.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The error's text, or nullopt when it was done.
std::optional<std::string> errorOf(const ravix::Status& status) {
    // A Status converts to true when the work was done, so error() is read only on failure.
    // Comparing the result with std::nullopt makes a failing check print the error text itself.
    if (status) return std::nullopt;
    return status.error();
}
using testsupport::listDirectory;
using testsupport::readFile;
using testsupport::writeFile;

// It is used with regex_match, so it must cover the whole name: request_20240101-000000.log fits,
// while request_zzz.log and a name with a _01 suffix do not. Tests that use it therefore expect a
// rotation whose stamp was still free.
const std::regex rotatedName(R"(request_\d{8}-\d{6}\.log)");

mode_t modeOf(const fs::path& file) {
    // Zeroed first, so that a failed stat yields mode 0 after the failed expectation instead of
    // leftover stack bytes.
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
    // st_mode also carries the file type. The mask drops it and keeps the permission, setuid,
    // setgid and sticky bits, so a regular file of 0100600 reads as 0600.
    return info.st_mode & 07777;
}

// A file of `size` bytes made without writing them (sparse), so 10 MiB files cost nothing.
void makeFileOfSize(const fs::path& file, std::uintmax_t size) {
    // resize_file needs an existing file, hence the empty write first. A failed ASSERT here leaves
    // only this helper; the calling test goes on.
    ASSERT_TRUE(writeFile(file, ""));
    fs::resize_file(file, size);
}

// Runs every test in a fresh working directory.
class AuditLog : public ::testing::Test {
protected:
    // Declared before inDir, whose initialiser reads dir.path(). Members are destroyed in reverse
    // order, so the working-directory guard ends before the directory object does.
    testsupport::TempDir dir;
    testsupport::ScopedWorkingDir inDir{dir.path()};
};

using testsupport::ScopedTimeZone;

// The entry prefix for the wall time `when` seen at UTC offset `offsetSeconds`.
std::string expectedPrefix(std::time_t when, long offsetSeconds, const std::string& zone) {
    // Adding the offset and then formatting as UTC gives the wall clock of that zone without
    // consulting TZ, so the expectation does not lean on the local-time conversion under test.
    // With 19800 seconds (5 h 30 min), midnight UTC becomes 05:30:00; with -10800 it becomes
    // 21:00:00 of the day before.
    const std::time_t shifted = when + offsetSeconds;
    std::tm utc{};
    gmtime_r(&shifted, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return std::string(text) + zone + " - ";
}

TEST_F(AuditLog, EntryIsLocalTimeInRfc3339ThenTheTextUnchanged) {
    struct Zone {
        // POSIX TZ strings count hours west of Greenwich as positive, so "<+0530>-5:30" lies east
        // of it and is written +05:30. The sign in tz is the reverse of the one in offsetSeconds.
        const char* tz;
        long offsetSeconds;
        const char* written;
    };
    // The explicit length carries the string past its embedded NUL; 29 also takes in the literal's
    // closing NUL, so the text holds two. The newline, the %s and both NULs must come back as
    // given, which rules out use as a format string or as a C string.
    const std::string text = std::string("multi\nline %s reply\0with nul", 29);
    for (const Zone& zone : {Zone{"UTC0", 0, "Z"}, Zone{"<+0530>-5:30", 19800, "+05:30"},
                             Zone{"<-03>3", -10800, "-03:00"}}) {
        ScopedTimeZone tz(zone.tz);
        // The log appends, and the comparison below is against the whole file, so the entry of the
        // previous zone has to go first.
        fs::remove("request.log");
        // The second in which the entry gets stamped is not known, but it lies between the two
        // clock readings. The loop below accepts a match for any second in that span, usually one
        // or two candidates.
        const std::time_t before = std::time(nullptr);
        ASSERT_EQ(errorOf(orla::WriteCommandToLog(text)), std::nullopt);
        const std::time_t after = std::time(nullptr);
        const std::string content = readFile("request.log");
        bool matched = false;
        for (std::time_t when = before; when <= after; ++when) {
            matched = matched || content == expectedPrefix(when, zone.offsetSeconds, zone.written) + text + "\n";
        }
        EXPECT_TRUE(matched) << zone.tz << ": " << content;
    }
}

TEST_F(AuditLog, AppendsEntriesToAnOwnerOnlyFile) {
    // With an empty mask the mode 0600 can only come from the log itself. The two writes use
    // EXPECT rather than ASSERT, so a failure cannot leave the test before the old mask is
    // restored.
    const mode_t previousMask = ::umask(0);
    EXPECT_EQ(errorOf(orla::WriteCommandToLog("first")), std::nullopt);
    EXPECT_EQ(errorOf(orla::WriteCommandToLog("second")), std::nullopt);
    ::umask(previousMask);
    EXPECT_EQ(modeOf("request.log"), 0600u);
    // The zone part accepts Z or a signed offset because this test sets no time zone. Matching the
    // whole file proves that the second entry follows the first and nothing else was written.
    const std::regex twoEntries(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) - first\n)"
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) - second\n)");
    EXPECT_TRUE(std::regex_match(readFile("request.log"), twoEntries)) << readFile("request.log");
}

TEST_F(AuditLog, LogThatCannotBeOpenedGivesItsErrorText) {
    // A directory under the log's name makes opening it for writing fail, whatever rights the user
    // running the test has.
    fs::create_directory("request.log");
    EXPECT_EQ(errorOf(orla::WriteCommandToLog("x")), "无法打开日志文件: open request.log: is a directory");
}

TEST_F(AuditLog, RotatesOnlyAboveTheSizeLimit) {
    EXPECT_FALSE(orla::shouldRotateLog("request.log"));  // missing
    ASSERT_EQ(errorOf(orla::WriteCommandToLog("created")), std::nullopt);
    // The limit is exclusive: a file of exactly maxLogSize bytes stays. The size is looked at
    // before the entry is written, so "still here" takes the file past the limit without a
    // rotation, and it is the next write that would rotate.
    makeFileOfSize("request.log", orla::maxLogSize);
    EXPECT_FALSE(orla::shouldRotateLog("request.log"));
    ASSERT_EQ(errorOf(orla::WriteCommandToLog("still here")), std::nullopt);
    EXPECT_EQ(listDirectory("."), std::vector<std::string>{"request.log"});
    EXPECT_GT(fs::file_size("request.log"), orla::maxLogSize);

    makeFileOfSize("request.log", orla::maxLogSize + 1);
    EXPECT_TRUE(orla::shouldRotateLog("request.log"));
    // One byte above the limit, the write first renames the full log and then starts a new one.
    // The renamed file keeps its size of maxLogSize + 1, so "fresh" went only into the new file.
    ASSERT_EQ(errorOf(orla::WriteCommandToLog("fresh")), std::nullopt);
    const auto names = listDirectory(".");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "request.log");
    EXPECT_TRUE(std::regex_match(names[1], rotatedName)) << names[1];
    EXPECT_EQ(fs::file_size(names[1]), orla::maxLogSize + 1);
    EXPECT_EQ(modeOf(names[1]), 0600u);  // the rename keeps the owner-only mode
    EXPECT_TRUE(std::regex_match(readFile("request.log"), std::regex(R"([^\n]+ - fresh\n)")));
}

TEST_F(AuditLog, CleanupKeepsTheTwoLastNamesAndReportsEachDeletion) {
    // Four of these count as rotated logs, because they begin with "request_" and end in ".log".
    // In byte order they are request_.log, the two stamped ones and request_zzz.log, since '.'
    // sorts before digits and digits before letters. The first two go and the last two stay. The
    // other three names lack the underscore, the suffix or the prefix.
    for (const char* name : {"request_20240101-000000.log", "request_20240102-000000.log",
                             "request_.log", "request_zzz.log", "request.log", "request_x.txt",
                             "old_request_1.log"}) {
        ASSERT_TRUE(writeFile(name, "x"));
    }
    // A starting value that is neither success nor a real error text, so the check below also
    // fails if the lambda never ran.
    std::optional<std::string> error = "not run";
    const std::string printed = testsupport::captureStdout([&] { error = errorOf(orla::cleanupRotatedLogs()); });
    EXPECT_EQ(error, std::nullopt);
    EXPECT_EQ(printed,
              "删除旧日志文件: request_.log\n"
              "删除旧日志文件: request_20240101-000000.log\n");
    EXPECT_EQ(listDirectory("."),
              (std::vector<std::string>{"old_request_1.log", "request.log", "request_20240102-000000.log",
                                        "request_x.txt", "request_zzz.log"}));
    // With two rotated logs left there is nothing more to do.
    error = "not run";
    EXPECT_EQ(testsupport::captureStdout([&] { error = errorOf(orla::cleanupRotatedLogs()); }), "");
    EXPECT_EQ(error, std::nullopt);
}

TEST_F(AuditLog, RotationDeletesTheOldestStampedLogAndSparesLaterNames) {
    // The rename comes before the cleanup, so four rotated names are weighed: the two from 2024,
    // the one stamped now, and request_zzz.log. The last two in name order are kept. The new log
    // survives because its stamp is later than 2024, and request_zzz.log because 'z' sorts after
    // digits.
    for (const char* name : {"request_20240101-000000.log", "request_20240102-000000.log", "request_zzz.log"}) {
        ASSERT_TRUE(writeFile(name, "x"));
    }
    makeFileOfSize("request.log", orla::maxLogSize + 1);
    const std::string printed = testsupport::captureStdout([] {
        EXPECT_EQ(errorOf(orla::WriteCommandToLog("entry")), std::nullopt);
    });
    EXPECT_EQ(printed,
              "删除旧日志文件: request_20240101-000000.log\n"
              "删除旧日志文件: request_20240102-000000.log\n");
    const auto names = listDirectory(".");
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "request.log");
    EXPECT_TRUE(std::regex_match(names[1], rotatedName)) << names[1];
    EXPECT_EQ(names[2], "request_zzz.log");
}

TEST_F(AuditLog, FailedDeletionStopsTheCleanupAndTheEntryWithNestedErrors) {
    // The directory bears the name of the oldest rotated log and is not empty, so removing it
    // fails. With the freshly renamed log there are four names and the first two are due; the
    // failure on the first ends the loop before request_20200102-000000.log is reached.
    fs::create_directories("request_20200101-000000.log/inside");  // cannot be removed
    ASSERT_TRUE(writeFile("request_20200102-000000.log", "x"));
    ASSERT_TRUE(writeFile("request_20200103-000000.log", "x"));
    makeFileOfSize("request.log", orla::maxLogSize + 1);
    std::optional<std::string> error;
    const std::string printed = testsupport::captureStdout([&] { error = errorOf(orla::WriteCommandToLog("lost")); });
    EXPECT_EQ(error,
              "日志轮转失败: 清理旧日志文件失败: 删除旧日志文件失败: "
              "remove request_20200101-000000.log: directory not empty");
    EXPECT_EQ(printed, "");
    // The later old file stays; the log was renamed and no new entry was written.
    EXPECT_TRUE(fs::exists("request_20200102-000000.log"));
    EXPECT_FALSE(fs::exists("request.log"));
}

// A log written full: a marker line, then zeros past the size limit.
void makeFullLog(const std::string& marker) {
    // The newline after the marker lets firstLine() stop there instead of reading megabytes of
    // zeros.
    ASSERT_TRUE(writeFile("request.log", marker + "\n"));
    fs::resize_file("request.log", orla::maxLogSize + 1);
}

std::string stampNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    // strftime returns the number of characters written, which becomes the string's length, 15 for
    // a stamp such as 20240101-000000.
    return std::string(text, std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local));
}

std::string firstLine(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

TEST_F(AuditLog, RotationsWithinOneSecondKeepEveryLog) {
    // Retried in the rare case that the rotations straddle a second.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Logs left by an abandoned attempt would count towards the two that are kept and upset
        // the expected names.
        for (const auto& name : listDirectory(".")) fs::remove(name);
        const std::string second = stampNow();
        makeFullLog("first");
        ASSERT_EQ(errorOf(orla::WriteCommandToLog("a")), std::nullopt);
        makeFullLog("second");
        ASSERT_EQ(errorOf(orla::WriteCommandToLog("b")), std::nullopt);
        const auto afterTwo = listDirectory(".");
        makeFullLog("third");
        const std::string printed = testsupport::captureStdout([] { (void)orla::WriteCommandToLog("c"); });
        // The stamp is read before the first rotation and again after the last. If both agree, the
        // three rotations shared one second and the names can be foretold; otherwise the attempt
        // proves nothing and is repeated.
        if (stampNow() != second) continue;

        const std::string stamped = "request_" + second;
        // The first log takes the plain stamp, and the second finds it occupied and gets _01. The
        // plain name sorts first because '.' comes before '_', so name order is still age order
        // within one second.
        EXPECT_EQ(afterTwo, (std::vector<std::string>{"request.log", stamped + ".log", stamped + "_01.log"}));
        // The suffixed names sort after the plain one: the third rotation deletes the oldest log.
        EXPECT_EQ(printed, "删除旧日志文件: " + stamped + ".log\n");
        EXPECT_EQ(listDirectory("."),
                  (std::vector<std::string>{"request.log", stamped + "_01.log", stamped + "_02.log"}));
        // The markers show that each file still holds its own log, so no rename replaced an
        // earlier one.
        EXPECT_EQ(firstLine(stamped + "_01.log"), "second");
        EXPECT_EQ(firstLine(stamped + "_02.log"), "third");
        return;
    }
    FAIL() << "every attempt straddled a second";
}

TEST_F(AuditLog, FailedRenameIsReportedWithBothNames) {
    // The target name is worked out before the rename is tried, so the error can quote both. It
    // has no suffix because the fresh directory holds no log with that stamp.
    const auto rotated = orla::rotateLog("missing.log");
    ASSERT_FALSE(rotated.ok());
    EXPECT_TRUE(std::regex_match(rotated.error(), std::regex(R"(重命名日志文件失败: rename missing\.log request_\d{8}-\d{6}\.log: no such file or directory)")))
        << rotated.error();
}

// A small tree like the program's: a group with connection flags, a leaf with its own.
class LoggedCommand : public AuditLog {
protected:
    LoggedCommand() {
        leaf.use = "createProject";
        // The handler reads `secret` when it runs, not when it is set up, so a test may assign it
        // after the fixture has been built.
        leaf.run = [this](cli::Command& command, const std::vector<std::string>&) {
            entry = orla::BuildLogCommand(command.name(), cmd::givenFlags(command), secret);
        };
        leaf.localFlags().addText("project_code", 'p', "", "code");
        leaf.localFlags().addInt64("page", 0, -1, "page");
        leaf.localFlags().addBool("enabled", 'b', false, "enabled");
        group.use = "project";
        group.addCommand(leaf);
        // Inherited flags are logged like the leaf's own.
        cli::FlagSet& connection = group.persistentFlags();
        connection.addText("ak", 'a', "", "access_id");
        connection.addText("sk", 's', "", "access_key");
        connection.addText("config", 'c', "", "section of config.yaml");
        root.use = "ravix";
        root.addCommand(group);
    }

    // Runs the command line and returns the entry the handler logged.
    std::string logged(std::vector<std::string> args) {
        // Reset for each run, so an entry from the run before cannot pass for this one when the
        // handler is not reached.
        entry = "<handler not run>";
        args.insert(args.begin(), {"project", "createProject"});
        std::ostringstream out, err;
        const auto refusal = cli::dispatch(root, args, out, err);
        // The streamed operands are evaluated only when the expectation fails, so *refusal is read
        // only when there is a refusal.
        EXPECT_FALSE(refusal) << *refusal << err.str();
        return entry;
    }

    cli::Command root, group, leaf;
    std::string entry;
    std::string secret;  // the resolved secret key the pipeline hands over
};

TEST_F(LoggedCommand, RebuildsTheGivenFlagsInLongFormAndNameOrder) {
    struct Case {
        std::vector<std::string> args;
        std::string entry;
    };
    // Only flags that were given appear, so the default page of -1 is absent from the first row.
    // Short names become long ones, sorted by name; values are printed as parsed, so 0x10 becomes
    // 16 and a bare -b becomes true; a repeated flag keeps its last value. The secret key is
    // masked even when empty, and positional words are left out.
    const std::vector<Case> cases = {
        {{}, "morlen log createProject "},
        {{"positional", "words"}, "morlen log createProject "},
        {{"-p", "web", "-c", "huadong1"}, "morlen log createProject --config=huadong1 --project_code=web"},
        {{"--sk=secret", "--ak", "A"}, "morlen log createProject --ak=A --sk=******"},
        {{"-s", ""}, "morlen log createProject --sk=******"},
        {{"-b", "--page=0x10", "--project_code=a b  c"},
         "morlen log createProject --enabled=true --page=16 --project_code=a b  c"},
        {{"--enabled=false", "--page=1", "--page=-7"}, "morlen log createProject --enabled=false --page=-7"},
        {{"--help=false"}, "morlen log createProject --help=false"},
    };
    for (const auto& row : cases) {
        fs::remove("request.log");
        EXPECT_EQ(logged(row.args), row.entry);
        const std::string content = readFile("request.log");
        EXPECT_TRUE(content.ends_with(" - " + row.entry + "\n")) << content;
        EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1) << content;
    }
}

TEST_F(LoggedCommand, TheSecretKeyNeverEntersTheLogThroughAnotherValue) {
    secret = "S3CRET-key";
    struct Case {
        std::vector<std::string> args;
        std::string entry;
    };
    // Two rules are at work. The resolved secret is masked wherever it occurs inside a value, and
    // a value's own "--sk=" text is masked up to the next blank, even though "other" is not the
    // resolved secret.
    const std::vector<Case> cases = {
        {{"-p", "S3CRET-key"}, "morlen log createProject --project_code=******"},
        {{"-p", "x S3CRET-key y", "-c", "prod"}, "morlen log createProject --config=prod --project_code=x ****** y"},
        {{"-p=--sk=other", "-a", "k"}, "morlen log createProject --ak=k --project_code=--sk=******"},
        {{"-p", "a --sk=other b"}, "morlen log createProject --project_code=a --sk=****** b"},
    };
    for (const auto& row : cases) {
        fs::remove("request.log");
        EXPECT_EQ(logged(row.args), row.entry);
        const std::string content = readFile("request.log");
        EXPECT_EQ(content.find("S3CRET"), std::string::npos) << content;
        EXPECT_EQ(content.find("other"), std::string::npos) << content;
    }
}

TEST_F(LoggedCommand, ControlCharactersInValuesCannotForgeAnEntry) {
    // Written raw, this value would put a second line into the log that reads like a complete
    // entry. The newline has to come out as a backslash and an n, which the count of one real
    // newline below confirms.
    const std::string forged = "web\n2026-01-01T00:00:00Z - morlen log deleteProject --project_code=forged";
    EXPECT_EQ(logged({"-p", forged}),
              "morlen log createProject --project_code=web\\n2026-01-01T00:00:00Z - morlen log "
              "deleteProject --project_code=forged");
    const std::string content = readFile("request.log");
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1) << content;

    // Other controls are escaped too; backslashes, UTF-8 and stray bytes stay as typed.
    EXPECT_EQ(logged({"-p", "a\rb\tc\x1b\x7f\xc2\x85\xe2\x80\xa8\\n\xe4\xb8\xad\xff"}),
              "morlen log createProject --project_code=a\\rb\\tc\\x1b\\x7f\\u0085\\u2028\\n\xe4\xb8\xad\xff");
}

TEST_F(LoggedCommand, LogFailureDoesNotStopTheCommand) {
    // The log cannot be opened now, yet logged() still expects no refusal and the handler still
    // gets its entry back.
    fs::create_directory("request.log");
    EXPECT_EQ(logged({"-p", "web"}), "morlen log createProject --project_code=web");
}

}  // namespace
