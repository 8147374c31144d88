/*
 * Turns tables of ApiCommand rows into commands of the cli tree and runs the chosen one. Set-up
 * goes through addApiGroup, which fills in each command and installs runPipeline as its handler.
 * At dispatch, runPipeline resolves the connection settings, wraps them with the parsed flags in a
 * Call, and hands that to the row's check and operation. The Call readers abort on a flag the
 * command does not declare, so a row's flags and the names its functions read must agree.
 */
#include "cmd/pipeline.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "cmd/groups.h"
#include "cmd/root.h"

namespace cmd {
namespace {

void defineFlag(cli::Command& command, const FlagDecl& flag) {
    const std::string name(flag.name);
    const std::string usage(flag.usage);
    cli::Flag* defined = nullptr;
    switch (flag.type) {
    case cli::FlagType::Text:
        defined = &command.localFlags().addText(name, flag.shorthand, std::string(flag.defaultValue),
                                                usage);
        break;
    case cli::FlagType::Int64: {
        std::int64_t value = 0;
        // An empty default skips the parse and leaves 0, while "10" becomes 10.
        if (!flag.defaultValue.empty()) {
            cli::parseInt64(flag.defaultValue, value);  // table defaults are plain decimals
        }
        defined = &command.localFlags().addInt64(name, flag.shorthand, value, usage);
        break;
    }
    case cli::FlagType::Bool:
        // Only the exact text "true" turns the flag on by default; "" or "1" gives false.
        defined = &command.localFlags().addBool(name, flag.shorthand, flag.defaultValue == "true",
                                                usage);
        break;
    }
    if (defined != nullptr && flag.required) {
        command.markRequired(name);
    }
}

// The five connection flags every group gives to all of its commands.
void addConnectionFlags(cli::Command& group) {
    // None of these is marked required: a value may come from the settings instead, so runPipeline
    // checks after LoadConfig.
    cli::FlagSet& flags = group.persistentFlags();
    flags.addText("ak", 'a', "", "access_id");
    flags.addText("sk", 's', "", "access_key");
    flags.addText("endpoint", 'e', "", "endpoint");
    flags.addText("region_id", 'i', "", "region_id");
    flags.addText("config", 'c', "", "use config.yaml ,such as: --config=huadong1");
}

// Writes the reply straight from its buffer: a search reply can be hundreds of MB.
void printResponse(const std::string& reply) {
    // Text still held by std::cout has to go out first, or it could land after the reply written
    // through stdio.
    std::cout.flush();
    std::fwrite("response: ", 1, 10, stdout);
    // The length comes from size(), so zero bytes inside the reply are written too.
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void warnAboutBrokenConfig(const RunContext& context) {
    if (const auto& problem = context.configProblem) {
        std::cerr << "Warning: " << *problem << "; going on without its settings\n";
    }
}

}  // namespace

namespace {

// A row that reads a flag its command does not declare (or as another type) is a mistake in
// the program, never a value to send: it stops the run before anything goes out.
template <typename Value>
Value declared(const cli::Command& command, std::string_view flag, std::optional<Value> value) {
    // Empty means the getter found no flag of that name and type.
    if (!value) {
        std::cerr << "ravix: internal error: " << command.commandPath() << " reads the undeclared flag "
                  << flag << '\n';
        std::abort();
    }
    return *std::move(value);
}

}  // namespace

std::string Call::text(std::string_view flag) const {
    return declared(command_, flag, command_.getString(flag));
}

std::int64_t Call::integer(std::string_view flag) const {
    return declared(command_, flag, command_.getInt64(flag));
}

bool Call::boolean(std::string_view flag) const {
    return declared(command_, flag, command_.getBool(flag));
}

std::optional<std::string> Call::optionalText(std::string_view flag) const {
    // Read before the changed() test, so an undeclared flag aborts even when it was not given. For
    // a declared one, leaving it out gives nullopt and --description= gives an empty string.
    std::string value = text(flag);
    if (!command_.changed(flag)) {
        return std::nullopt;
    }
    return value;
}

CallOperation callWithNothing(NoTextOperation operation) {
    return [operation](const Call& c) { return operation(c.ak(), c.sk(), c.endpoint(), c.regionId()); };
}

CallOperation callWithText(std::string_view flag, OneTextOperation operation) {
    // The lambda keeps a view of the flag name, not a copy, so the characters must outlive the
    // command; string literals do.
    return [flag, operation](const Call& c) {
        return operation(c.ak(), c.sk(), c.endpoint(), c.text(flag), c.regionId());
    };
}

CallOperation callWithTexts(std::string_view first, std::string_view second, TwoTextOperation operation) {
    return [first, second, operation](const Call& c) {
        // The argument order decides which parameter gets which flag, whatever order the table
        // declares the flags in.
        return operation(c.ak(), c.sk(), c.endpoint(), c.text(first), c.text(second), c.regionId());
    };
}

void attachApiCommands(cli::Command& group, std::span<const ApiCommand> commands) {
    for (const ApiCommand& row : commands) {
        cli::Command& command = *row.command;
        command.use = row.name;
        command.shortText = row.shortText;
        command.example = std::string(row.exampleHead) + " " + std::string(connectionExampleTail);
        // The handler refers to the row in place, so the table must neither move nor be destroyed
        // while the command can still run.
        command.run = [&row](cli::Command& self, const std::vector<std::string>&) {
            runPipeline(row, self);
        };
        group.addCommand(command);
    }
    for (const ApiCommand& row : commands) {
        for (const FlagDecl& flag : row.flags) {
            defineFlag(*row.command, flag);
        }
    }
    addConnectionFlags(group);
}

void addApiGroup(cli::Command& root, cli::Command& group, std::string_view name,
                 std::string_view shortText, std::span<const ApiCommand> commands) {
    group.use = name;
    group.shortText = shortText;
    attachApiCommands(group, commands);
    root.addCommand(group);
}

std::vector<orla::GivenFlag> givenFlags(const cli::Command& command) {
    std::vector<orla::GivenFlag> given;
    command.visitChanged([&](const cli::Flag& flag) {
        switch (flag.type) {
        case cli::FlagType::Bool:
            given.push_back({flag.name, command.getBool(flag.name).value_or(false) ? "true" : "false", false});
            return;
        case cli::FlagType::Int64:
            given.push_back({flag.name, std::to_string(flag.integer), false});
            return;
        case cli::FlagType::Text:
            given.push_back({flag.name, flag.text, true});
            return;
        }
    });
    return given;
}

void runPipeline(const ApiCommand& row, cli::Command& command) {
    const RunContext& context = currentRunContext();
    warnAboutBrokenConfig(context);
    const std::string configName = command.getString("config").value_or("");
    auto flag = [&command](std::string_view name) { return command.getString(name).value_or(""); };
    orla::Credentials credentials = orla::LoadConfig(
        {flag("ak"), flag("sk"), flag("endpoint"), flag("region_id")}, configName, context.settings);
    const orla::ParamList required{{"ak", credentials.ak},
                                   {"sk", credentials.sk},
                                   {"endpoint", credentials.endpoint},
                                   {"region_id", credentials.region_id}};
    if (auto missing = orla::ValidateRequiredParams(required)) {
        std::cerr << *missing << '\n' << command.usageText();
        return;  // nothing is logged, nothing is sent
    }
    // The credentials are moved away here; later steps read the values through call.
    const Call call(command, std::move(credentials));
    if (row.check) {
        // A failed check ends the run before the log entry and the operation.
        if (auto failure = row.check(call)) {
            std::cout << *failure << '\n';
            return;
        }
    }
    if (row.logCommandLine) {
        // Logged before the operation runs, so the entry does not depend on how the call ends.
        orla::BuildLogCommand(command.name(), givenFlags(command), call.sk());
    }
    printResponse(row.call(call));
}

}  // namespace cmd
