// Help and usage texts: sections, sorting, column alignment, defaults, and the `help` command.

#include <gtest/gtest.h>

#include <sstream>

#include "cli/command.h"
#include "sample_tree.h"

namespace {

// Expected after a dispatch, which is what adds the `help` line. Commands appear by name, although
// the tree registers `project` first and `log` last.
const char* const rootHelp =
    "A test tool.\n"
    "\n"
    "Usage:\n"
    "  ravix [command]\n"
    "\n"
    "Available Commands:\n"
    "  help        Help about any command\n"
    "  log         Logs\n"
    "  logUnit     Log units\n"
    "  project     Projects\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for ravix\n"
    "\n"
    "Use \"ravix [command] --help\" for more information about a command.\n";

// The name column is at least 11 wide plus a blank, and grows with the longest name: in the root's
// list texts start after 12 characters, here after 14, because `createProject` has 13.
const char* const projectUsage =
    "Usage:\n"
    "  ravix project [command]\n"
    "\n"
    "Available Commands:\n"
    "  createProject Create a project\n"
    "  list          List projects\n"
    "\n"
    "Flags:\n"
    "  -a, --ak string       access_id\n"
    "  -c, --config string   section of config.yaml\n"
    "  -h, --help            help for project\n"
    "\n"
    "Use \"ravix project [command] --help\" for more information about a command.\n";

// Flags are sorted by long name, and one without a shorthand is indented so that the long names
// line up. Defaults that are empty or false are left out. Each section is aligned by itself: the
// longest entry here, `--description string`, has 20 characters and three blanks follow it, while
// the global section is set by `--config string` with 15.
const char* const createProjectUsage =
    "Usage:\n"
    "  ravix project createProject [flags]\n"
    "\n"
    "Examples:\n"
    "ravix project createProject --name=<string>\n"
    "\n"
    "Flags:\n"
    "      --count int            how many (default 10)\n"
    "  -d, --description string   description\n"
    "      --format string        output format (default \"json\")\n"
    "  -f, --full                 full text (default true)\n"
    "  -h, --help                 help for createProject\n"
    "  -n, --name string          project name\n"
    "  -v, --verbose              verbose\n"
    "\n"
    "Global Flags:\n"
    "  -a, --ak string       access_id\n"
    "  -c, --config string   section of config.yaml\n";

// The local `config` hides the inherited one, shorthand included.
const char* const searchUsage =
    "Usage:\n"
    "  ravix log search [flags]\n"
    "\n"
    "Flags:\n"
    "      --config string   section name (default \"huadong1\")\n"
    "  -h, --help            help for search\n"
    "  -r, --reverse         newest first\n"
    "\n"
    "Global Flags:\n"
    "  -a, --ak string   access_id\n";

// What one dispatch leaves behind: the returned message, empty when nothing was refused, and the
// text written to each of the two streams.
struct Outcome {
    std::optional<std::string> error;
    std::string out;
    std::string err;
};

// The streams are new for each call, but the tree is the caller's, so a second call on it meets
// whatever the first one changed, such as the added `help` command.
Outcome run(clitest::SampleTree& tree, const std::vector<std::string>& args) {
    std::ostringstream out, err;
    Outcome outcome;
    outcome.error = cli::dispatch(tree.root, args, out, err);
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
}

// No dispatch comes before these calls, yet the `--help` flag must already be listed.
TEST(Help, UsageTextsOfGroupLeafAndShadowedFlag) {
    clitest::SampleTree tree;
    EXPECT_EQ(tree.project.usageText(), projectUsage);
    EXPECT_EQ(tree.createProject.usageText(), createProjectUsage);
    EXPECT_EQ(tree.search.usageText(), searchUsage);
    EXPECT_EQ(tree.list.usageText(),
              "Usage:\n"
              "  ravix project list [flags]\n"
              "\n"
              "Flags:\n"
              "  -h, --help       help for list\n"
              "  -p, --page int   page number (default -1)\n"
              "\n"
              "Global Flags:\n"
              "  -a, --ak string       access_id\n"
              "  -c, --config string   section of config.yaml\n");
}

// Neither command has a long text, so the short one stands in. The trimming of a long text is
// covered by `rootHelp`, whose command has one.
TEST(Help, HelpTextIsTrimmedLongOrShortTextThenUsage) {
    clitest::SampleTree tree;
    EXPECT_EQ(tree.project.helpText(), std::string("Projects\n\n") + projectUsage);
    EXPECT_EQ(tree.createProject.helpText(), std::string("Create a project\n\n") + createProjectUsage);
}

TEST(Help, PrintedOnStandardOutputForEveryWayOfAskingIt) {
    const std::string projectHelp = std::string("Projects\n\n") + projectUsage;
    const std::string createHelp = std::string("Create a project\n\n") + createProjectUsage;
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{}, rootHelp},
        {{"-h"}, rootHelp},
        {{"help"}, rootHelp},
        {{"--", "project"}, rootHelp},  // after "--" no word names a command
        {{"project"}, projectHelp},
        {{"project", "nosuch", "words"}, projectHelp},
        {{"project", "--help"}, projectHelp},
        // -h and --help are boolean flags, so "project" is a command word, not their value.
        {{"-h", "project"}, projectHelp},
        {{"--help", "project"}, projectHelp},
        {{"help", "project"}, projectHelp},
        {{"project", "createProject", "-h"}, createHelp},  // help wins over missing required flags
        {{"project", "createProject", "--help=true", "-n", "x"}, createHelp},
        {{"help", "project", "createProject", "extra"}, createHelp},
        {{"help", "log", "search"}, std::string("Search logs\n\n") + searchUsage},
        {{"help", "help"},
         "Help about any command\n\nUsage:\n  ravix help [command] [flags]\n\nFlags:\n"
         "  -h, --help   help for help\n"},
    };
    // A new tree for each row keeps flags and `ran` of one row out of the next. The null check on
    // `ran` matters for rows such as `createProject -h`, where the command does have a handler.
    for (const auto& c : cases) {
        clitest::SampleTree tree;
        const Outcome outcome = run(tree, c.args);
        const std::string line = ::testing::PrintToString(c.args);
        EXPECT_EQ(outcome.error, std::nullopt) << line;
        EXPECT_EQ(outcome.out, c.out) << line;
        EXPECT_EQ(outcome.err, "") << line;
        EXPECT_EQ(tree.ran, nullptr) << line;
    }
}

TEST(Help, UnknownTopicGoesToStandardErrorWithTheRootUsage) {
    clitest::SampleTree tree;
    // Cuts the first 14 characters, the 12 of the long text and two line breaks, so that only the
    // usage part remains.
    const std::string rootUsage = std::string(rootHelp).substr(std::string("A test tool.\n\n").size());
    // The second word contains a back quote, so the message has to show both quoting styles. An
    // unknown topic is reported on the error stream, but dispatch still returns no error.
    const Outcome outcome = run(tree, {"help", "nosuch", "x`y"});
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "Unknown help topic [`nosuch` \"x`y\"]\n" + rootUsage);
    // Compared after the dispatch, since by then `help` is among the root's commands, as
    // `rootHelp` expects.
    EXPECT_EQ(tree.root.usageText(), rootUsage);
}

// Two dispatches on one tree show that the second does not add another `help`. The expected 4 are
// the three registered commands and `help`, which sits at the end.
TEST(Help, HelpCommandIsAddedOnceAndOnlyToARootWithChildren) {
    clitest::SampleTree tree;
    run(tree, {});
    run(tree, {"help"});
    ASSERT_EQ(tree.root.commands().size(), 4u);
    EXPECT_EQ(tree.root.commands().back()->name(), "help");

    cli::Command lone;
    lone.use = "lone";
    lone.shortText = "Alone";
    std::ostringstream out, err;
    // Without children the root has no command words to match, so `word` is not refused as an
    // unknown command.
    EXPECT_EQ(cli::dispatch(lone, {"word"}, out, err), std::nullopt);
    EXPECT_TRUE(lone.commands().empty());
    EXPECT_EQ(out.str(), "Alone\n\n");  // neither runnable nor a group: no usage to show
}

TEST(Help, TheHelpCommandHoldsNothingOfTheDispatchThatMadeIt) {
    clitest::SampleTree tree;
    const Outcome dispatched = run(tree, {"help", "project"});
    // Fetched only after the dispatch, because the command does not exist in the tree before it.
    cli::Command& help = *tree.root.commands().back();
    ASSERT_EQ(help.name(), "help");
    // The dispatch and its streams are gone: run by hand, it writes on the standard ones.
    testing::internal::CaptureStdout();
    // The handler is called directly, with the command itself as first argument, so no streams are
    // handed to it. It still has to find `project` from the root and print the same help as the
    // dispatched call.
    help.run(help, {"project"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), dispatched.out);
    EXPECT_EQ(dispatched.out, tree.project.helpText());
}

}  // namespace
