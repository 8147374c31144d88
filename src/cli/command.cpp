// The command tree: linking, flag lookup, parsed values, and the help and usage texts.

#include <algorithm>

#include "cli/command.h"

namespace cli {
namespace {

// Help and usage texts line command names up to at least this width.
constexpr std::size_t minNamePadding = 11;

// The result is a view into the argument, so it must not outlive that text. Blank or empty text
// gives an empty view.
std::string_view trimTrailingSpace(std::string_view text) {
    const auto end = text.find_last_not_of(" \t\n\v\f\r");
    return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

// Callers pass flags that findFlag resolves to, so names are unique and the unstable sort has no
// ties to settle.
void sortByName(std::vector<Flag*>& flags) {
    std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
}

// The leading blank is part of the result because flagLines appends it straight after the flag
// name. Booleans need no value, so they show no type.
const char* typeName(FlagType type) {
    switch (type) {
    case FlagType::Text:
        return " string";
    case FlagType::Int64:
        return " int";
    case FlagType::Bool:
        return "";
    }
    return "";
}

// One flag section: "-x, --name type", blanks up to a common column, usage and default.
// The shorthand is shown only where it reaches this flag on `command`.
std::string flagLines(const Command& command, const std::vector<Flag*>& flags) {
    // The first pass builds the left column and finds its greatest width; the second can then pad
    // every line to it.
    std::vector<std::string> parts;
    parts.reserve(flags.size());
    std::size_t widest = 0;
    for (const Flag* flag : flags) {
        const bool withShorthand = flag->shorthand != 0 && command.findShorthand(flag->shorthand) == flag;
        // Both prefixes are eight characters wide, so long names line up with or without a
        // shorthand.
        std::string part = withShorthand ? std::string("  -") + flag->shorthand + ", --" : "      --";
        part += flag->name;
        part += typeName(flag->type);
        widest = std::max(widest, part.size());
        parts.push_back(std::move(part));
    }
    std::string lines;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        const Flag& flag = *flags[i];
        lines += parts[i];
        // The widest part gets three blanks and shorter ones get more. With "  -h, --help" (12)
        // beside "      --count int" (17), the help line gets 17 - 12 + 3 = 8.
        lines.append(widest - parts[i].size() + 3, ' ');
        lines += flag.usage;
        if (!flag.defaultIsZero()) {
            lines += " (default ";
            lines += flag.type == FlagType::Text ? quote(flag.defaultText) : flag.defaultText;
            lines += ')';
        }
        lines += '\n';
    }
    // Drops the last line break, since usageText adds its own separators. The copy is needed
    // because the view points into the local string.
    return std::string(trimTrailingSpace(lines));
}

}  // namespace

// Only addresses are stored, so both commands must stay in place while linked. Adding a child
// again would list it twice, which is why dispatch erases the help command's entry before adding
// it anew.
void Command::addCommand(Command& child) {
    child.parent_ = this;
    children_.push_back(&child);
}

// Only the local set is searched: a persistent or unknown name changes nothing.
void Command::markRequired(std::string_view name) {
    if (Flag* flag = local_.find(name)) flag->required = true;
}

// Without a blank, find gives npos and substr returns the whole use line. "help [command]" gives
// "help".
std::string Command::name() const { return use.substr(0, use.find(' ')); }

std::string Command::commandPath() const { return parent_ ? parent_->commandPath() + ' ' + name() : name(); }

// The nearest declaration wins: local, own persistent, then each ancestor upwards. An ancestor's
// local flags are not searched. The built-in help flag comes last, so a declared flag named "help"
// replaces it.
Flag* Command::findFlag(std::string_view flagName) const {
    if (Flag* flag = local_.find(flagName)) return flag;
    if (Flag* flag = persistent_.find(flagName)) return flag;
    for (const Command* above = parent_; above; above = above->parent_) {
        if (Flag* flag = above->persistent_.find(flagName)) return flag;
    }
    return flagName == "help" ? &helpFlag() : nullptr;
}

// Follows the same order as findFlag, but a hidden match does not end the search: a farther flag
// with that shorthand can still answer.
Flag* Command::findShorthand(char shorthand) const {
    // A flag hidden by a nearer one of the same name does not answer to its shorthand.
    const auto visible = [&](Flag* flag) { return flag && findFlag(flag->name) == flag ? flag : nullptr; };
    if (Flag* flag = visible(local_.findShorthand(shorthand))) return flag;
    if (Flag* flag = visible(persistent_.findShorthand(shorthand))) return flag;
    for (const Command* above = parent_; above; above = above->parent_) {
        if (Flag* flag = visible(above->persistent_.findShorthand(shorthand))) return flag;
    }
    Flag& help = helpFlag();
    // The visibility test also applies here, so "h" stops reaching the built-in flag once a
    // declared "help" hides it.
    return help.shorthand == shorthand ? visible(&help) : nullptr;
}

// A flag that was not given still yields its default; use changed() to tell the two apart.
std::optional<std::string> Command::getString(std::string_view flagName) const {
    const Flag* flag = findFlag(flagName);
    if (!flag || flag->type != FlagType::Text) return std::nullopt;
    return flag->text;
}

std::optional<std::int64_t> Command::getInt64(std::string_view flagName) const {
    const Flag* flag = findFlag(flagName);
    if (!flag || flag->type != FlagType::Int64) return std::nullopt;
    return flag->integer;
}

std::optional<bool> Command::getBool(std::string_view flagName) const {
    const Flag* flag = findFlag(flagName);
    if (!flag || flag->type != FlagType::Bool) return std::nullopt;
    return flag->boolean;
}

bool Command::changed(std::string_view flagName) const {
    const Flag* flag = findFlag(flagName);
    return flag && flag->changed;
}

// Each list holds only flags that findFlag resolves to from this command, so joining them visits
// no name twice.
void Command::visitChanged(const std::function<void(const Flag&)>& visit) const {
    std::vector<Flag*> flags = ownFlags();
    const std::vector<Flag*> inherited = inheritedFlags();
    flags.insert(flags.end(), inherited.begin(), inherited.end());
    sortByName(flags);
    for (const Flag* flag : flags) {
        if (flag->changed) visit(*flag);
    }
}

std::string Command::useLine() const {
    std::string line = parent_ ? parent_->commandPath() + ' ' + use : use;
    // A use line that already places "[flags]" itself keeps it there. Otherwise "list [name]"
    // below "app" becomes "app list [name] [flags]".
    if (line.find("[flags]") == std::string::npos) line += " [flags]";
    return line;
}

// Each optional section brings its own leading line breaks, so leaving one out leaves no gap. The
// single final break is added at the end.
std::string Command::usageText() const {
    const bool hasChildren = !children_.empty();
    std::string text = "Usage:";
    if (run) text += "\n  " + useLine();
    if (hasChildren) text += "\n  " + commandPath() + " [command]";
    if (!example.empty()) text += "\n\nExamples:\n" + example;
    if (hasChildren) {
        // Sorts a copy, so children_ keeps its registration order; the stable sort keeps that
        // order for equal names too.
        std::vector<const Command*> sorted(children_.begin(), children_.end());
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Command* a, const Command* b) { return a->name() < b->name(); });
        std::size_t padding = minNamePadding;
        // Padding is at least as long as the longest name, so the unsigned subtraction below
        // cannot wrap.
        for (const Command* child : sorted) padding = std::max(padding, child->name().size());
        text += "\n\nAvailable Commands:";
        for (const Command* child : sorted) {
            const std::string childName = child->name();
            text +=
                "\n  " + childName + std::string(padding - childName.size(), ' ') + ' ' + child->shortText;
        }
    }
    if (const auto own = ownFlags(); !own.empty()) text += "\n\nFlags:\n" + flagLines(*this, own);
    if (const auto inherited = inheritedFlags(); !inherited.empty()) {
        text += "\n\nGlobal Flags:\n" + flagLines(*this, inherited);
    }
    if (hasChildren) {
        text += "\n\nUse \"" + commandPath() + " [command] --help\" for more information about a command.";
    }
    text += '\n';
    return text;
}

std::string Command::helpText() const {
    const std::string& head = longText.empty() ? shortText : longText;
    std::string text;
    if (!head.empty()) {
        text = trimTrailingSpace(head);
        text += "\n\n";
    }
    // A command that neither runs nor has children has no usage to show.
    if (run || !children_.empty()) text += usageText();
    return text;
}

// Each command has its own help flag, built once and kept in place, so comparing its address is
// meaningful. Its usage text takes the name at that moment, so `use` must be set before the first
// flag lookup that falls through to help.
Flag& Command::helpFlag() const {
    if (!help_) {
        help_.emplace(makeFlag("help", 'h', FlagType::Bool, "help for " + name(), "false"));
    }
    return *help_;
}

std::vector<Flag*> Command::ownFlags() const {
    std::vector<Flag*> flags;
    const auto addVisible = [&](const FlagSet& set) {
        for (const auto& flag : set.all()) {
            // Comparing addresses, not names, drops a persistent flag hidden by a local one of the
            // same name.
            if (findFlag(flag->name) == flag.get()) flags.push_back(flag.get());
        }
    };
    addVisible(local_);
    addVisible(persistent_);
    // The built-in help flag is in neither set, so it is added separately, and only when no
    // declared flag replaces it.
    if (findFlag("help") == &helpFlag()) flags.push_back(&helpFlag());
    sortByName(flags);
    return flags;
}

std::vector<Flag*> Command::inheritedFlags() const {
    std::vector<Flag*> flags;
    for (const Command* above = parent_; above; above = above->parent_) {
        for (const auto& flag : above->persistent_.all()) {
            // The same test drops flags redeclared by this command or by a nearer ancestor.
            if (findFlag(flag->name) == flag.get()) flags.push_back(flag.get());
        }
    }
    sortByName(flags);
    return flags;
}

// Recursion covers the whole subtree, so a reset at the root clears values left on any command by
// an earlier dispatch.
void Command::resetFlags() {
    for (const auto& flag : local_.all()) flag->reset();
    for (const auto& flag : persistent_.all()) flag->reset();
    helpFlag().reset();
    for (Command* child : children_) child->resetFlags();
}

}  // namespace cli
