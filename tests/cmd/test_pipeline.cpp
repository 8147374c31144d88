// The command layer in-process: Execute's exit status, the run context reaching the pipeline,
// and rows that read flags their command never declared.

#include <gtest/gtest.h>

#include <vector>

#include "cli/command.h"
#include "cmd/pipeline.h"
#include "cmd/root.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using testsupport::captureStdout;

// The members build on each other in this order: inDir is made from dir.path(), so dir must be
// declared first, and reverse destruction lets inDir go before dir. The relative "request.log" in
// the tests depends on it.
class InProcess : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    testsupport::ScopedWorkingDir inDir{dir.path()};
    cmd::RunContext context;
};

TEST_F(InProcess, ExecuteReturnsTheExitStatusInsteadOfEndingTheProcess) {
    // Starting from -1 means that a 1 or 0 seen later was really returned by Execute.
    int status = -1;
    EXPECT_EQ(captureStdout([&] { status = cmd::Execute(context, {"nosuch"}); }),
              "unknown command \"nosuch\" for \"ravix\"\n");
    EXPECT_EQ(status, 1);
    // rfind with position 0 can match only at the very start, so this is a prefix test and the
    // rest of the listing stays free.
    EXPECT_EQ(captureStdout([&] { status = cmd::Execute(context, {"project"}); }).rfind("Varno Log projects openApi\n", 0), 0u);
    EXPECT_EQ(status, 0);
}

TEST_F(InProcess, ThePipelineReadsTheSettingsOfTheContextItIsGiven) {
    // The section's endpoint is not a URL, so the request fails before anything is sent.
    ASSERT_FALSE(context.settings.loadText("config:\n  east:\n    ak: A\n    sk: S\n    endpoint: 'http://[bad'\n    region_id: R\n"));
    // Execute still returns 0 here although the request fails.
    std::string printed = captureStdout([&] {
        EXPECT_EQ(cmd::Execute(context, {"project", "countProject", "--config=east"}), 0);
    });
    EXPECT_EQ(printed.rfind("request url: http://[bad/v1/project/count\nresponse: ", 0), 0u) << printed;
    // The entry carries the section name, not the settings read from it.
    EXPECT_NE(testsupport::readFile("request.log").find("morlen log countProject --config=east"), std::string::npos);
}

TEST_F(InProcess, NothingHoldsTheContextOnceExecuteReturns) {
    captureStdout([&] { cmd::Execute(context, {"project", "countProject"}); });
    // The death statement runs in a child process, so the abort does not end the test program.
    EXPECT_DEATH(cmd::currentRunContext(), "the run context is asked for outside a dispatch");
}

// A small group with one row whose check reads a flag that the row never declared.
struct MisdeclaredGroup {
    // The row keeps a pointer to leaf, so a copied group would have rows that still point into the
    // original.
    cli::Command root, group, leaf;
    std::vector<cmd::ApiCommand> rows;

    explicit MisdeclaredGroup(std::string_view readsFlag) {
        root.use = "ravix";
        rows.push_back({.command = &leaf,
                        .name = "leaf",
                        .shortText = "a leaf",
                        .exampleHead = "ravix group leaf",
                        .flags = {{"declared", 'x', cli::FlagType::Text, "", "declared"}},
                        .check = [readsFlag](const cmd::Call& c) -> std::optional<std::string> {
                            // The value defaults to "", so the declared flag gives "read " and the
                            // printed line is "read " plus a line break.
                            return "read " + c.text(readsFlag);
                        }});
        cmd::addApiGroup(root, group, "group", "a group", rows);
    }
};

TEST_F(InProcess, ARowReadingAnUndeclaredFlagStopsLoudlyBeforeAnythingIsSent) {
    // All four connection settings are given, so a missing setting cannot be what stops either
    // row.
    const std::vector<std::string> args = {"group", "leaf", "-a", "A", "-s", "S", "-e", "E", "-i", "R"};
    {
        MisdeclaredGroup declared("declared");
        EXPECT_EQ(captureStdout([&] { cmd::dispatchWith(context, declared.root, args); }),
                  "read \n");
    }
    EXPECT_DEATH(
        {
            MisdeclaredGroup misdeclared("undeclared");
            cmd::dispatchWith(context, misdeclared.root, args);
        },
        "internal error: ravix group leaf reads the undeclared flag undeclared");
    // A check that returns a message ends the row before the request, so even the well-formed
    // group leaves no log.
    EXPECT_FALSE(std::filesystem::exists("request.log"));
}

}  // namespace
