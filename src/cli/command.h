#pragma once
// Commands of the command-line framework: the tree, flag lookup, help and usage texts, dispatch.

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flag.h"

namespace cli {

class Command;
// A leaf command's handler; receives the positional words left after parsing.
using Handler = std::function<void(Command&, const std::vector<std::string>& args)>;

// One node of the command tree. Command objects live for the whole run and are linked, not owned.
class Command {
public:
    std::string use;        // the use line; its first word is the command's name
    std::string shortText;  // one line, shown in command lists
    std::string longText;   // head of the help text (else shortText)
    std::string example;    // shown under "Examples:"
    Handler run;            // empty for commands that only show help

    // Links a child below this command (registration order is kept).
    void addCommand(Command& child);
    Command* parent() const { return parent_; }
    const std::vector<Command*>& commands() const { return children_; }

    // Flags of this command only / flags this command gives to every command below it.
    FlagSet& localFlags() { return local_; }
    FlagSet& persistentFlags() { return persistent_; }
    // Marks a local flag as required: dispatch refuses the command line when it is absent.
    void markRequired(std::string_view name);

    std::string name() const;
    // Names from the root down to this command, separated by blanks.
    std::string commandPath() const;

    // Looks a flag up among the local, own persistent and inherited persistent flags (and help).
    Flag* findFlag(std::string_view name) const;
    // Looks a flag up by its one-letter shorthand among the same flags as findFlag.
    Flag* findShorthand(char shorthand) const;
    // Parsed values by name; nullopt when the flag is unknown or of another type.
    std::optional<std::string> getString(std::string_view name) const;
    std::optional<std::int64_t> getInt64(std::string_view name) const;
    std::optional<bool> getBool(std::string_view name) const;
    // Whether the flag was given on the command line.
    bool changed(std::string_view name) const;
    // Visits the flags given on the command line, own and inherited, in byte order of their names.
    void visitChanged(const std::function<void(const Flag&)>& visit) const;

    // The parent's path, the use line and " [flags]": the usage line of a command with a handler.
    std::string useLine() const;
    // Usage text as the framework lays it out (ends with a line break).
    std::string usageText() const;
    // Long (or short) text, a blank line, then the usage text.
    std::string helpText() const;

private:
    friend class Dispatcher;
    Command* parent_ = nullptr;
    std::vector<Command*> children_;
    FlagSet local_;
    FlagSet persistent_;
    mutable std::optional<Flag> help_;  // the help flag, made on first use
    std::unique_ptr<Command> helpCommand_;  // the root's `help` child, made by dispatch
    Flag& helpFlag() const;
    // Flags shown under "Flags:" (local, own persistent, help) and under "Global Flags:"
    // (persistent flags of ancestors); a flag is left out where one of the same name wins.
    std::vector<Flag*> ownFlags() const;
    std::vector<Flag*> inheritedFlags() const;
    // Puts every flag of this command and of the commands below it back to its default.
    void resetFlags();
};

// Dispatches `args` (the words after the program name) on the tree below `root`: runs the
// handler, or prints help, or reports a refusal on `err`. Returns the refusal's message, which
// the caller prints on standard output before ending with status 1.
// Every flag of the tree is reset first, so one tree can dispatch many command lines.
std::optional<std::string> dispatch(Command& root, const std::vector<std::string>& args,
                                    std::ostream& out, std::ostream& err);

}  // namespace cli
