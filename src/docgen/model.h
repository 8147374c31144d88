#pragma once
// What the generated files say about each program, read from the programs' own declarations.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace docgen {

// One flag as a command's help shows it.
struct FlagDoc {
    std::string name;
    char shorthand = 0;                  // 0 when no shorthand reaches the flag on this command
    std::string type;                    // "string", "int", or empty for a boolean flag
    std::string usage;
    std::optional<std::string> defaultValue;  // as help prints it ("\"huadong1\"", "10"); none for zero values
    bool required = false;

    bool takesValue() const { return !type.empty(); }
    // "-n, --project_name" or "--project_name".
    std::string spelling() const;
};

// One command and everything below it, children in the order help lists them (by name).
struct CommandDoc {
    std::string name;
    std::string path;        // the names from the root down, separated by blanks
    std::string shortText;
    std::string longText;    // empty unless the command has one
    std::string example;
    std::vector<std::string> usageLines;  // the lines under "Usage:"
    bool runs = false;                    // has a handler (a leaf, or `help`)
    std::vector<FlagDoc> flags;           // "Flags:": own flags and the help flag
    std::vector<FlagDoc> globalFlags;     // "Global Flags:": inherited from the commands above
    std::vector<CommandDoc> commands;

    // The path with hyphens for blanks: "ravix-project", the name of a manual page.
    std::string pageName() const;
    // Own and global flags together, by name.
    std::vector<FlagDoc> allFlags() const;
};

// Describes the tree below `root`, including the `help` command the framework gives the root.
CommandDoc describe(cli::Command& root);

// One flag of ravix-local as its help text lists it.
struct LocalFlagDoc {
    std::string spelling;  // "--listen", "-h, --help"
    std::string value;     // "ADDR:PORT", or empty for a flag that takes none
    std::string text;      // the description, continuation lines joined by blanks
};

// ravix-local's help text, taken apart: the summary line, the usage line and the flag table.
struct LocalDoc {
    std::string summary;   // what the program is
    std::string synopsis;  // the usage line after "Usage: "
    std::vector<LocalFlagDoc> flags;
};

// Reads ravix-local's help text; nullopt when it no longer has the expected shape
// ("name: summary", a "Usage: " line, a "Flags:" table), so a changed text stops the build.
std::optional<LocalDoc> describeLocal(std::string_view helpText);

}  // namespace docgen
