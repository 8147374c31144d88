/*
 * Turns a live command tree and a plain help text into the data the page writers use. For the
 * tree, describeCommand copies one command, lets the command's own lookup decide which flags are
 * visible there, and calls itself for the children. For the help text, describeLocal reads line by
 * line, remembering whether the flag table has begun and in which column its descriptions start.
 * The results hold their own strings, and flags and commands come out sorted by name.
 */
#include "docgen/model.h"

#include <algorithm>
#include <sstream>

namespace docgen {
namespace {

const char* typeName(cli::FlagType type) {
    switch (type) {
    case cli::FlagType::Text:
        return "string";
    case cli::FlagType::Int64:
        return "int";
    case cli::FlagType::Bool:
        // An empty type is what makes FlagDoc::takesValue() false.
        return "";
    }
    return "";
}

FlagDoc describeFlag(const cli::Command& command, const cli::Flag& flag) {
    FlagDoc doc;
    doc.name = flag.name;
    // A nearer flag of the same shorthand hides this one's, as in help.
    if (flag.shorthand != 0 && command.findShorthand(flag.shorthand) == &flag) doc.shorthand = flag.shorthand;
    doc.type = typeName(flag.type);
    doc.usage = flag.usage;
    // Text defaults are quoted and others stand as they are; a zero default leaves defaultValue
    // unset.
    if (!flag.defaultIsZero()) {
        doc.defaultValue = flag.type == cli::FlagType::Text ? cli::quote(flag.defaultText) : flag.defaultText;
    }
    doc.required = flag.required;
    return doc;
}

void sortByName(std::vector<FlagDoc>& flags) {
    std::sort(flags.begin(), flags.end(), [](const FlagDoc& a, const FlagDoc& b) { return a.name < b.name; });
}

// Flags of `set` that `command` reaches by name (none hidden by a nearer one of the same name).
void addVisible(const cli::Command& command, const cli::FlagSet& set, std::vector<FlagDoc>& out) {
    for (const auto& flag : set.all()) {
        // The lookup starts at the command and returns the flag that wins there. Comparing
        // addresses rather than names drops a flag from further up when a nearer one has the same
        // name.
        if (command.findFlag(flag->name) == flag.get()) out.push_back(describeFlag(command, *flag));
    }
}

CommandDoc describeCommand(cli::Command& command) {
    CommandDoc doc;
    doc.name = command.name();
    doc.path = command.commandPath();
    doc.shortText = command.shortText;
    doc.longText = command.longText;
    doc.example = command.example;
    doc.runs = static_cast<bool>(command.run);
    // A command that has a handler and also children gets both usage lines, its own first.
    if (doc.runs) doc.usageLines.push_back(command.useLine());
    if (!command.commands().empty()) doc.usageLines.push_back(doc.path + " [command]");

    addVisible(command, command.localFlags(), doc.flags);
    addVisible(command, command.persistentFlags(), doc.flags);
    // The help flag may come from neither set above, so it is looked up by name and added only
    // when the list does not have it yet.
    if (const cli::Flag* help = command.findFlag("help"); help && help->name == "help") {
        const bool own = std::none_of(doc.flags.begin(), doc.flags.end(),
                                      [](const FlagDoc& flag) { return flag.name == "help"; });
        if (own) doc.flags.push_back(describeFlag(command, *help));
    }
    sortByName(doc.flags);
    // Walks from the parent up to the root. Visibility is still judged from the command itself,
    // not from the ancestor that declares the flag.
    for (cli::Command* above = command.parent(); above; above = above->parent()) {
        addVisible(command, above->persistentFlags(), doc.globalFlags);
    }
    sortByName(doc.globalFlags);

    // The sort works on a copy of the list, so the command keeps its own order; children of equal
    // name stay in the order they had.
    std::vector<cli::Command*> children = command.commands();
    std::stable_sort(children.begin(), children.end(),
                     [](const cli::Command* a, const cli::Command* b) { return a->name() < b->name(); });
    for (cli::Command* child : children) doc.commands.push_back(describeCommand(*child));
    return doc;
}

// Strips blanks only, not tabs, from both ends; a text of nothing but blanks gives an empty
// string.
std::string trim(std::string_view text) {
    const auto begin = text.find_first_not_of(' ');
    if (begin == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(' ');
    return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

std::string FlagDoc::spelling() const {
    std::string text = shorthand ? std::string("-") + shorthand + ", " : "";
    return text + "--" + name;
}

std::string CommandDoc::pageName() const {
    std::string name = path;
    std::replace(name.begin(), name.end(), ' ', '-');
    return name;
}

std::vector<FlagDoc> CommandDoc::allFlags() const {
    std::vector<FlagDoc> all = flags;
    all.insert(all.end(), globalFlags.begin(), globalFlags.end());
    sortByName(all);
    return all;
}

CommandDoc describe(cli::Command& root) {
    // The framework links its `help` command below the root when it dispatches; a help request
    // does that without running anything.
    std::ostringstream discarded;
    cli::dispatch(root, {"--help"}, discarded, discarded);
    return describeCommand(root);
}

// The order of the branches matters: the first line with ": " that does not begin with "Usage"
// becomes the summary, and only later lines reach the other tests. Before "Flags:" unknown lines
// are skipped; after it an unknown line that is not blank makes the whole text unreadable.
std::optional<LocalDoc> describeLocal(std::string_view helpText) {
    LocalDoc doc;
    std::istringstream lines{std::string(helpText)};
    std::string line;
    bool inFlags = false;
    std::size_t textColumn = 0;
    while (std::getline(lines, line)) {
        if (doc.summary.empty() && line.find(": ") != std::string::npos && !line.starts_with("Usage")) {
            doc.summary = line.substr(line.find(": ") + 2);
        } else if (line.starts_with("Usage: ")) {
            doc.synopsis = line.substr(7);
        } else if (line == "Flags:") {
            inFlags = true;
        } else if (inFlags && line.starts_with("  -")) {
            // "  --name VALUE   text": the text starts after the first run of two or more blanks.
            const auto gap = line.find("  ", 2);
            if (gap == std::string::npos) return std::nullopt;
            textColumn = line.find_first_not_of(' ', gap);
            if (textColumn == std::string::npos) return std::nullopt;
            const std::string head = trim(std::string_view(line).substr(2, gap - 2));
            LocalFlagDoc flag;
            const auto lastSpace = head.rfind(' ');
            // "-h, --help" has a blank after its comma; a value follows the last long spelling.
            if (lastSpace != std::string::npos && head[lastSpace - 1] != ',') {
                flag.spelling = head.substr(0, lastSpace);
                flag.value = head.substr(lastSpace + 1);
            } else {
                flag.spelling = head;
            }
            flag.text = line.substr(textColumn);
            doc.flags.push_back(std::move(flag));
        } else if (inFlags && !doc.flags.empty() && textColumn && line.size() > textColumn &&
                   line.find_first_not_of(' ') == textColumn) {
            doc.flags.back().text += ' ' + line.substr(textColumn);
        } else if (inFlags && !trim(line).empty()) {
            return std::nullopt;
        }
    }
    // All three parts are required; a text that lacks one is treated like one that cannot be read.
    if (doc.summary.empty() || doc.synopsis.empty() || doc.flags.empty()) return std::nullopt;
    return doc;
}

}  // namespace docgen
