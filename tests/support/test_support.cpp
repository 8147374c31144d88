// The shared test support itself: other tests trust it to report what a program really did.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using testsupport::runProgram;

TEST(ProcessTest, CapturesBothStreamsStatusDirectoryAndEnvironment) {
    testsupport::TempDir dir;
    // One shell command exercises every channel at once. The value of X contains a space to show
    // that it arrives as one piece.
    auto result =
        runProgram("sh", {"-c", "printf 'out:%s' \"$(pwd)\"; printf 'err:%s' \"$X\" >&2; exit 7"},
                   dir.path(), {{"X", "over ridden"}});
    EXPECT_EQ(result.out, "out:" + dir.path().string());
    EXPECT_EQ(result.err, "err:over ridden");
    EXPECT_EQ(result.status, 7);
}

// Reading one stream to its end before the other would hang here: the child would block on a full
// stderr pipe and never reach its stdout output.
TEST(ProcessTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
    testsupport::TempDir dir;
    // Far more than a pipe holds, written to stderr first while stdout is not yet read.
    auto result = runProgram(
        "sh", {"-c", "head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero"}, dir.path());
    EXPECT_EQ(result.err.size(), 3000000u);
    EXPECT_EQ(result.out.size(), 2000000u);
    EXPECT_EQ(result.status, 0);
}

TEST(ProcessTest, KilledAndMissingProgramsAreReported) {
    testsupport::TempDir dir;
    // The shell kills itself, since $$ is its own process id; signal 9 is then reported as 128 + 9
    // = 137.
    EXPECT_EQ(runProgram("sh", {"-c", "kill -9 $$"}, dir.path()).status, 128 + 9);
    auto missing = runProgram("/no/such/program", {}, dir.path());
    // An exit status lies between 0 and 255, so -1 cannot be mistaken for one.
    EXPECT_EQ(missing.status, -1);
    EXPECT_FALSE(missing.err.empty());
}

TEST(TempDirTest, RemovesItselfWithItsContent) {
    // Declared outside the block so that the path outlives the directory object and can be checked
    // after its destructor has run.
    std::filesystem::path kept;
    {
        testsupport::TempDir dir;
        kept = dir.path();
        std::filesystem::create_directory(kept / "sub");
        ASSERT_TRUE(testsupport::writeFile(kept / "sub" / "b.txt", "bytes\n"));
        ASSERT_TRUE(testsupport::writeFile(kept / "a.txt", ""));
        // The listing is not recursive: "b.txt" inside "sub" does not appear.
        EXPECT_EQ(testsupport::listDirectory(kept), (std::vector<std::string>{"a.txt", "sub"}));
        EXPECT_EQ(testsupport::readFile(kept / "sub" / "b.txt"), "bytes\n");
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(CaptureTest, CapturesBothStdioAndIostreamsAndRestoresStdout) {
    std::string captured = testsupport::captureStdout([] {
        std::printf("printf ");
        std::cout << "cout";
    });
    // The order holds because std::cout is synchronized with stdio by default.
    EXPECT_EQ(captured, "printf cout");
    // A second capture shows that the first left no bytes behind to leak into it.
    EXPECT_EQ(testsupport::captureStdout([] {}), "");
}

}  // namespace
