#pragma once
// The standard pipeline every API command runs, and the declaration of commands as data.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "orla/utils.h"

namespace cmd {

// One own flag of a command, as declared in its group's table.
struct FlagDecl {
    std::string_view name;
    char shorthand = 0;
    cli::FlagType type = cli::FlagType::Text;
    std::string_view defaultValue;  // as typed: "", "-1", "10", "true", "json"
    std::string_view usage;
    bool required = false;
};

// What a command's check and operation call see: resolved credentials and the parsed flags.
class Call {
public:
    Call(const cli::Command& command, orla::Credentials credentials)
        : command_(command), credentials_(std::move(credentials)) {}

    const std::string& ak() const { return credentials_.ak; }
    const std::string& sk() const { return credentials_.sk; }
    const std::string& endpoint() const { return credentials_.endpoint; }
    const std::string& regionId() const { return credentials_.region_id; }

    // Flag values by name. Reading a flag the command does not declare, or as another type,
    // is a mistake in the program: it ends the run with an internal error.
    std::string text(std::string_view flag) const;
    std::int64_t integer(std::string_view flag) const;
    bool boolean(std::string_view flag) const;
    // The text only when the flag was given on the command line (then even when empty).
    std::optional<std::string> optionalText(std::string_view flag) const;

private:
    const cli::Command& command_;
    orla::Credentials credentials_;
};

// Calls a command's operation with the resolved settings and the flags it reads; returns the reply.
using CallOperation = std::function<std::string(const Call&)>;

// Operations whose own parameters, between the endpoint and the region id, are none, one or
// two texts; most rows call one of these with flag values as they stand.
using NoTextOperation = std::string (*)(const std::string&, const std::string&, const std::string&,
                                        const std::string&);
using OneTextOperation = std::string (*)(const std::string&, const std::string&, const std::string&,
                                         const std::string&, const std::string&);
using TwoTextOperation = std::string (*)(const std::string&, const std::string&, const std::string&,
                                         const std::string&, const std::string&, const std::string&);

// The call of an operation without own parameters.
CallOperation callWithNothing(NoTextOperation operation);
// The call of an operation whose one own parameter is the text of `flag`.
CallOperation callWithText(std::string_view flag, OneTextOperation operation);
// The call of an operation whose own parameters are the texts of `first` and `second`.
CallOperation callWithTexts(std::string_view first, std::string_view second, TwoTextOperation operation);

// One API command of a group: its texts, flags, optional check and the call of its operation.
struct ApiCommand {
    cli::Command* command;
    std::string_view name;
    std::string_view shortText;
    std::string_view exampleHead;  // the connection-flag tail is added by attachApiCommands
    std::vector<FlagDecl> flags{};
    // Returns the message of a failed command-specific check (printed on stdout; nothing sent).
    std::function<std::optional<std::string>(const Call&)> check{};
    // Calls the command's operation and returns the reply text.
    CallOperation call{};
    // Two commands do not write their command line to the audit log.
    bool logCommandLine = true;
};

// Sets up each command of the table (texts, flags, required marks, the pipeline as handler),
// adds it to `group`, then gives the group its five connection flags.
void attachApiCommands(cli::Command& group, std::span<const ApiCommand> commands);

// Sets up one command group: its name and short text, its commands (as attachApiCommands does),
// then links it below the root.
void addApiGroup(cli::Command& root, cli::Command& group, std::string_view name,
                 std::string_view shortText, std::span<const ApiCommand> commands);

// The flags given on the command line of `command`, in the order the audit log writes them.
std::vector<orla::GivenFlag> givenFlags(const cli::Command& command);

// Runs the standard pipeline for one command: credentials, validation, check, audit log,
// operation, "response: " line.
void runPipeline(const ApiCommand& row, cli::Command& command);

}  // namespace cmd
