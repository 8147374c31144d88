// The generator's reading of the programs: the command model against the framework's own help
// texts, roff escaping, and ravix-local's help text taken apart.

#include <gtest/gtest.h>

#include <sstream>

#include "cli/sample_tree.h"
#include "docgen/man.h"
#include "docgen/model.h"
#include "docgen/tree.h"

namespace {

// The flag spellings ("-n, --name" or "--name") listed under `heading` in a usage text.
std::vector<std::string> helpFlags(const std::string& usage, const std::string& heading) {
    // Walks the text once, with inside telling whether the current line belongs to the wanted
    // section. The result keeps the order of the help, which the callers compare as well.
    std::vector<std::string> spellings;
    std::istringstream lines(usage);
    std::string line;
    bool inside = false;
    while (std::getline(lines, line)) {
        // A blank line or a line that starts in the first column ends a section, and only a line
        // equal to the whole heading opens one. "Flags:" therefore does not match "Global Flags:".
        if (line.empty() || line[0] != ' ') {
            inside = line == heading;
            continue;
        }
        if (!inside) continue;
        // The spelling ends at the first run of three blanks after its start, so "  -c, --config
        // string      use" gives "-c, --config string". The search begins at start because the
        // indentation may itself hold three blanks.
        const auto start = line.find_first_not_of(' ');
        std::string spelling = line.substr(start, line.find("   ", start) - start);
        // Drop the value type after the name.
        if (const auto space = spelling.find(' ', spelling.find("--")); space != std::string::npos) {
            // The blank is looked for from "--" on, so the one after "-c," is passed over and "-c,
            // --config string" becomes "-c, --config". A flag without a value type has no such
            // blank and stays as it is.
            spelling.resize(space);
        }
        spellings.push_back(spelling);
    }
    return spellings;
}

std::vector<std::string> spellings(const std::vector<docgen::FlagDoc>& flags) {
    std::vector<std::string> out;
    for (const auto& flag : flags) out.push_back(flag.spelling());
    return out;
}

// The pointer belongs to the tree of parent; nullptr means that no direct child has the name.
cli::Command* childNamed(cli::Command& parent, const std::string& name) {
    for (cli::Command* child : parent.commands()) {
        if (child->name() == name) return child;
    }
    return nullptr;
}

// Every command of the model lists the flags, global flags, usage lines and children that the
// framework's help of the same command shows.
void expectSameAsHelp(const docgen::CommandDoc& doc, cli::Command& command) {
    // The trace stays active through the recursion, so a failure deep in the tree shows the whole
    // chain of paths.
    SCOPED_TRACE(doc.path);
    const std::string usage = command.usageText();
    EXPECT_EQ(spellings(doc.flags), helpFlags(usage, "Flags:"));
    EXPECT_EQ(spellings(doc.globalFlags), helpFlags(usage, "Global Flags:"));
    for (const std::string& line : doc.usageLines) EXPECT_NE(usage.find("\n  " + line + "\n"), std::string::npos) << line;
    // With equal counts, looking up each modelled child by name is enough to notice one that the
    // framework has and the model lacks, as long as sibling names differ.
    ASSERT_EQ(doc.commands.size(), command.commands().size());
    for (const auto& child : doc.commands) {
        cli::Command* same = childNamed(command, child.name);
        ASSERT_NE(same, nullptr) << child.name;
        EXPECT_NE(usage.find("\n  " + child.name + " "), std::string::npos) << child.name;
        expectSameAsHelp(child, *same);
    }
}

TEST(DocModel, ListsWhatHelpShowsForEveryCommandOfRavix) {
    cli::Command& root = docgen::ravixRoot();
    const docgen::CommandDoc doc = docgen::describe(root);
    EXPECT_EQ(doc.path, "ravix");
    // Without this check the comparison would also pass if help were absent from both sides.
    ASSERT_NE(childNamed(root, "help"), nullptr) << "the framework's help command is described too";
    expectSameAsHelp(doc, root);
}

TEST(DocModel, HidesInheritedFlagsAndShorthandsAsHelpDoes) {
    clitest::SampleTree tree;
    const docgen::CommandDoc doc = docgen::describe(tree.root);
    expectSameAsHelp(doc, tree.root);

    // Children are picked by position, and the name check behind each pick makes a reordered
    // sample tree fail clearly.
    const docgen::CommandDoc& log = doc.commands.at(1);
    ASSERT_EQ(log.name, "log");
    const docgen::CommandDoc& search = log.commands.at(0);
    // The local --config hides the group's, shorthand included; --ak is still inherited.
    EXPECT_EQ(spellings(search.flags), (std::vector<std::string>{"--config", "-h, --help", "-r, --reverse"}));
    EXPECT_EQ(spellings(search.globalFlags), std::vector<std::string>{"-a, --ak"});
    EXPECT_EQ(search.flags.at(0).defaultValue, "\"huadong1\"");
    EXPECT_EQ(search.pageName(), "ravix-log-search");

    const docgen::CommandDoc& create = doc.commands.at(3).commands.at(0);
    ASSERT_EQ(create.name, "createProject");
    for (const auto& flag : create.flags) {
        SCOPED_TRACE(flag.name);
        // The comparison works both ways: name and description must be required, and the other
        // flags must not be.
        EXPECT_EQ(flag.required, flag.name == "name" || flag.name == "description");
        EXPECT_EQ(flag.takesValue(), flag.name != "full" && flag.name != "verbose" && flag.name != "help");
    }
}

TEST(Roff, EscapesWhatRoffWouldReadOtherwise) {
    // A dot or quote is special to roff only at the start of a line, so just those get the
    // zero-width \& in front. Characters outside ASCII become their code point: the bytes e6 96 87
    // are U+6587, four-byte f0 9f 98 80 is U+1F600, and a byte that is not UTF-8 becomes U+FFFD.
    const struct {
        std::string text, roff;
    } cases[] = {
        {"plain text", "plain text"},
        {"--project_name", "\\-\\-project_name"},
        {"a\\b", "a\\eb"},
        {".starts with a dot\n'and a quote", "\\&.starts with a dot\n\\&'and a quote"},
        {"mid.dle 'quote'", "mid.dle 'quote'"},
        {"\xe6\x96\x87\xe4\xbb\xb6 \xf0\x9f\x98\x80", "\\[u6587]\\[u4EF6] \\[u1F600]"},
        {"bad \xff byte", "bad \\[uFFFD] byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(docgen::roffText(c.text), c.roff) << c.text;
}

TEST(LocalHelp, TakesApartTheUsageLineAndTheFlagTable) {
    // The sample holds a flag with a value, one without, one with a shorthand and a text that runs
    // on; the continued line must be joined with a single blank.
    const auto doc = docgen::describeLocal(
        "tool: a stand-in\n\nUsage: tool --key KEY [flags]\n\nFlags:\n"
        "  --listen ADDR:PORT   where to listen\n"
        "  --load UNIT=FILE     load records,\n"
        "                       one a line\n"
        "  --quiet              no access log\n"
        "  -h, --help           this text\n");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->summary, "a stand-in");
    EXPECT_EQ(doc->synopsis, "tool --key KEY [flags]");
    ASSERT_EQ(doc->flags.size(), 4u);
    EXPECT_EQ(doc->flags[0].spelling, "--listen");
    EXPECT_EQ(doc->flags[0].value, "ADDR:PORT");
    EXPECT_EQ(doc->flags[1].text, "load records, one a line");
    EXPECT_EQ(doc->flags[2].value, "");
    EXPECT_EQ(doc->flags[3].spelling, "-h, --help");
    EXPECT_EQ(doc->flags[3].value, "");

    // A text of another shape stops the generator instead of giving a page with flags missing.
    EXPECT_FALSE(docgen::describeLocal("tool: a stand-in\nUsage: tool\nFlags:\n  --x\n"));
    // This text has an unindented line in the flag table, the one before it a flag without a
    // description, and the next no usage line; each must give an empty result.
    EXPECT_FALSE(docgen::describeLocal("tool: a stand-in\nUsage: tool\nFlags:\nstray line\n"));
    EXPECT_FALSE(docgen::describeLocal("no usage line at all\n"));
}

TEST(LocalHelp, ReadsEveryFlagOfRavixLocal) {
    const auto doc = docgen::describeLocal(docgen::localHelpText());
    ASSERT_TRUE(doc);
    // Counts the flags without the parser, so that a flag it drops shows up. Continuation lines
    // have more than two blanks before their text and are not counted.
    std::size_t listed = 0;
    std::istringstream lines{std::string(docgen::localHelpText())};
    for (std::string line; std::getline(lines, line);) listed += line.starts_with("  -");
    EXPECT_EQ(doc->flags.size(), listed);
    for (const auto& flag : doc->flags) EXPECT_FALSE(flag.text.empty()) << flag.spelling;
}

}  // namespace
