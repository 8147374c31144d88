// Dispatch of command lines: the walk to a command, flag parsing, refusals and their reports.

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "cli/command.h"
#include "sample_tree.h"

namespace {

using Tree = clitest::SampleTree;
using Words = std::vector<std::string>;
using Values = std::map<std::string, std::string>;  // flag name -> value as text

// Required flags of createProject, added to lines that should reach its handler.
const Words named = {"-n", "web", "-d", "x"};

Words concat(Words head, const Words& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(Dispatch, SelectsTheCommandAndSetsFlagsAndPositionalWords) {
    const struct {
        Words args;
        std::string ran;  // command path of the handler that ran
        Values values;
        Words positional;
    } cases[] = {
        {{"project", "createProject", "--name=web", "--description="}, "ravix project createProject",
         {{"name", "web"}, {"description", ""}, {"count", "10"}, {"full", "true"}, {"verbose", "false"},
          {"format", "json"}},
         {}},
        {concat({"project", "createProject", "--count", "0x1f", "extra", "--format", "-x"}, named),
         "ravix project createProject", {{"count", "31"}, {"format", "-x"}}, {"extra"}},
        // Flags before and between command words; their values are not taken for command words.
        {concat({"--ak", "k", "project", "-c", "s", "createProject"}, named), "ravix project createProject",
         {{"ak", "k"}, {"config", "s"}}, {}},
        // Boolean shorthands share a hyphen; a value follows "=", is attached, or is the next word.
        {{"project", "createProject", "-vfn=web", "-dabc"}, "ravix project createProject",
         {{"verbose", "true"}, {"full", "true"}, {"name", "web"}, {"description", "abc"}}, {}},
        {concat({"project", "createProject", "-vnweb", "-f=false"}, named), "ravix project createProject",
         {{"verbose", "true"}, {"full", "false"}, {"name", "web"}}, {}},
        // A boolean flag takes no value after a blank: the word stays positional.
        {concat({"project", "createProject", "--full", "false", "--verbose=T"}, named),
         "ravix project createProject", {{"full", "true"}, {"verbose", "true"}}, {"false"}},
        // The last of repeated flags wins; "-" is a word; "--" ends the flags.
        {{"project", "createProject", "-n", "a", "--name=b", "-d", "", "-", "--", "--verbose", "-n"},
         "ravix project createProject", {{"name", "b"}, {"description", ""}, {"verbose", "false"}},
         {"-", "--verbose", "-n"}},
        // A shorthand's "=" form takes what follows, the empty text included.
        {{"project", "createProject", "-n=", "-d=x"}, "ravix project createProject",
         {{"name", ""}, {"description", "x"}}, {}},
        // A word that only looks like a flag, naming none of the command's, is a value.
        {{"project", "createProject", "--name", "--bogus=1", "-d", "--", "-v"}, "ravix project createProject",
         {{"name", "--bogus=1"}, {"description", "--"}, {"verbose", "true"}}, {}},
        {{"project", "list", "-p", "-5", "", "x"}, "ravix project list", {{"page", "-5"}}, {"", "x"}},
        {{"project", "list"}, "ravix project list", {{"page", "-1"}}, {}},
        {{"logUnit", "-u", "u1", "project"}, "ravix logUnit", {{"unit", "u1"}}, {"project"}},
        // The walk looks for a command word only among the words a flag does not take.
        {{"project", "-c", "list", "list"}, "ravix project list", {{"config", "list"}}, {}},
        {{"log", "search", "--config", "east", "-a", "k"}, "ravix log search", {{"config", "east"}, {"ak", "k"}},
         {}},
    };
    for (const auto& c : cases) {
        Tree tree;
        std::ostringstream out, err;
        const std::string line = ::testing::PrintToString(c.args);
        EXPECT_EQ(cli::dispatch(tree.root, c.args, out, err), std::nullopt) << line;
        EXPECT_EQ(out.str(), "") << line;
        EXPECT_EQ(err.str(), "") << line;
        ASSERT_NE(tree.ran, nullptr) << line;
        EXPECT_EQ(tree.ran->commandPath(), c.ran) << line;
        EXPECT_EQ(tree.positional, c.positional) << line;
        for (const auto& [name, value] : c.values) {
            const cli::Flag* flag = tree.ran->findFlag(name);
            ASSERT_NE(flag, nullptr) << line << " " << name;
            EXPECT_EQ(flag->valueText(), value) << line << " " << name;
        }
    }
}

TEST(Dispatch, RefusedFlagsAndMissingRequiredFlagsReportTheMessageAndUsage) {
    const struct {
        Words args;
        std::string message;
        cli::Command Tree::*reached;  // the command whose usage is shown
    } cases[] = {
        {{"project", "createProject"}, R"(required flag(s) "description", "name" not set)",
         &Tree::createProject},
        {{"project", "createProject", "-n=x"}, R"(required flag(s) "description" not set)",
         &Tree::createProject},
        {{"project", "createProject", "--bogus=1"}, "unknown flag: --bogus", &Tree::createProject},
        {{"project", "createProject", "-h", "--bogus"}, "unknown flag: --bogus", &Tree::createProject},
        {{"project", "createProject", "---x"}, "bad flag syntax: ---x", &Tree::createProject},
        {{"project", "createProject", "--=x"}, "bad flag syntax: --=x", &Tree::createProject},
        {{"project", "createProject", "-d", "x", "--name"}, "flag needs an argument: --name",
         &Tree::createProject},
        {{"project", "createProject", "-vn"}, "flag needs an argument: 'n' in -n", &Tree::createProject},
        {{"project", "createProject", "-vxz"}, "unknown shorthand flag: 'x' in -vxz", &Tree::createProject},
        {{"project", "createProject", "-v="},
         R"(invalid argument "" for "-v, --verbose" flag: strconv.ParseBool: parsing "": invalid syntax)",
         &Tree::createProject},
        // A flag given without its value never swallows another flag of the command (a secret
        // key typed after it would otherwise travel as the value).
        {{"project", "createProject", "--name", "--ak=SECRET", "-d", "x"}, "flag needs an argument: --name",
         &Tree::createProject},
        {{"project", "createProject", "-d", "x", "--name", "--ak"}, "flag needs an argument: --name",
         &Tree::createProject},
        {{"project", "list", "--page", "--config=prod"}, "flag needs an argument: --page", &Tree::list},
        {{"project", "createProject", "-n", "--description=x"}, "flag needs an argument: 'n' in -n",
         &Tree::createProject},
        {{"project", "createProject", "-\n"}, R"(unknown shorthand flag: '\n' in -)" "\n",
         &Tree::createProject},
        {{"project", "createProject", "--count=1_", "-n", "a"},
         R"(invalid argument "1_" for "--count" flag: strconv.ParseInt: parsing "1_": invalid syntax)",
         &Tree::createProject},
        {{"project", "createProject", "-f=maybe"},
         R"(invalid argument "maybe" for "-f, --full" flag: strconv.ParseBool: parsing "maybe": invalid syntax)",
         &Tree::createProject},
        {{"project", "list", "-p99999999999999999999"},
         R"(invalid argument "99999999999999999999" for "-p, --page" flag: strconv.ParseInt: parsing "99999999999999999999": value out of range)",
         &Tree::list},
        // The local `config` has no shorthand, and it hides the inherited one's.
        {{"log", "search", "-c", "x"}, "unknown shorthand flag: 'c' in -c", &Tree::search},
        {{"project", "--name=x"}, "unknown flag: --name", &Tree::project},
        // A flag that would take the only word after it keeps the walk at the root.
        {{"--x", "project"}, "unknown flag: --x", &Tree::root},
    };
    for (const auto& c : cases) {
        Tree tree;
        std::ostringstream out, err;
        const std::string line = ::testing::PrintToString(c.args);
        EXPECT_EQ(cli::dispatch(tree.root, c.args, out, err), c.message) << line;
        EXPECT_EQ(out.str(), "") << line;
        EXPECT_EQ(err.str(), "Error: " + c.message + "\n" + (tree.*c.reached).usageText() + "\n") << line;
        EXPECT_EQ(tree.ran, nullptr) << line;
    }
}

TEST(Dispatch, UnknownCommandAtTheRootSuggestsCloseChildren) {
    const struct {
        Words args;
        std::string word;
        std::string suggestions;
    } cases[] = {
        {{"nosuch"}, "nosuch", ""},
        {{"--ak", "k", "nosuch", "project"}, "nosuch", ""},
        {{"projet"}, "projet", "\n\nDid you mean this?\n\tproject\n"},
        {{"PROJECTS"}, "PROJECTS", "\n\nDid you mean this?\n\tproject\n"},
        {{"pro"}, "pro", "\n\nDid you mean this?\n\tproject\n"},
        // Registration order, not name order.
        {{"logu"}, "logu", "\n\nDid you mean this?\n\tlogUnit\n\tlog\n"},
        {{"hel"}, "hel", ""},  // `help` is never suggested
        {{"Project", "createProject"}, "Project", "\n\nDid you mean this?\n\tproject\n"},
        {{"a\tb"}, R"(a\tb)", ""},
    };
    for (const auto& c : cases) {
        Tree tree;
        std::ostringstream out, err;
        const std::string line = ::testing::PrintToString(c.args);
        const std::string message = "unknown command \"" + c.word + "\" for \"ravix\"" + c.suggestions;
        EXPECT_EQ(cli::dispatch(tree.root, c.args, out, err), message) << line;
        EXPECT_EQ(out.str(), "") << line;
        EXPECT_EQ(err.str(), "Error: " + message + "\nRun 'ravix --help' for usage.\n") << line;
        EXPECT_EQ(tree.ran, nullptr) << line;
    }
}

TEST(Dispatch, EachDispatchStartsFromTheDefaults) {
    Tree tree;
    std::ostringstream out, err;
    ASSERT_EQ(cli::dispatch(tree.root, concat({"project", "createProject", "-v", "--count=3", "-a", "k"}, named),
                            out, err),
              std::nullopt);
    ASSERT_EQ(cli::dispatch(tree.root, concat({"project", "createProject"}, named), out, err), std::nullopt);
    EXPECT_EQ(tree.createProject.getBool("verbose"), false);
    EXPECT_EQ(tree.createProject.getInt64("count"), 10);
    EXPECT_EQ(tree.createProject.getString("ak"), "");
    EXPECT_FALSE(tree.createProject.changed("verbose"));
    EXPECT_FALSE(tree.createProject.changed("ak"));
    EXPECT_TRUE(tree.createProject.changed("name"));
}

TEST(Dispatch, GivenFlagsAreVisitedInNameOrderAcrossOwnAndInherited) {
    Tree tree;
    std::ostringstream out, err;
    ASSERT_EQ(cli::dispatch(tree.root, {"project", "createProject", "-v", "--ak=k", "-n", "web", "-d", "", "--full"},
                            out, err),
              std::nullopt);
    std::vector<std::string> visited;
    tree.createProject.visitChanged([&](const cli::Flag& flag) { visited.push_back(flag.name + "=" + flag.valueText()); });
    EXPECT_EQ(visited, (Words{"ak=k", "description=", "full=true", "name=web", "verbose=true"}));
}

TEST(Dispatch, TypedGettersRefuseUnknownNamesAndOtherTypes) {
    Tree tree;
    const cli::Command& create = tree.createProject;
    EXPECT_EQ(create.getString("format"), "json");
    EXPECT_EQ(create.getString("ak"), "");  // inherited
    EXPECT_EQ(create.getInt64("count"), 10);
    EXPECT_EQ(create.getBool("full"), true);
    EXPECT_EQ(create.getBool("help"), false);
    EXPECT_EQ(create.getString("count"), std::nullopt);
    EXPECT_EQ(create.getInt64("full"), std::nullopt);
    EXPECT_EQ(create.getBool("name"), std::nullopt);
    EXPECT_EQ(create.getString("nosuch"), std::nullopt);
    EXPECT_EQ(tree.search.getString("config"), "huadong1");  // the local flag wins
    EXPECT_EQ(tree.root.getString("ak"), std::nullopt);       // persistent flags reach only downwards
    EXPECT_FALSE(create.changed("nosuch"));
}

}  // namespace
