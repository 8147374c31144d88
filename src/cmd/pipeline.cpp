#include "cmd/pipeline.h"

#include <cstdio>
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
        if (!flag.defaultValue.empty()) {
            cli::parseInt64(flag.defaultValue, value);  // table defaults are plain decimals
        }
        defined = &command.localFlags().addInt64(name, flag.shorthand, value, usage);
        break;
    }
    case cli::FlagType::Bool:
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
    cli::FlagSet& flags = group.persistentFlags();
    flags.addText("ak", 'a', "", "access_id");
    flags.addText("sk", 's', "", "access_key");
    flags.addText("endpoint", 'e', "", "endpoint");
    flags.addText("region_id", 'i', "", "region_id");
    flags.addText("config", 'c', "", "use config.yaml ,such as: --config=huadong1");
}

// Writes the reply straight from its buffer: a search reply can be hundreds of MB.
void printResponse(const std::string& reply) {
    std::cout.flush();
    std::fwrite("response: ", 1, 10, stdout);
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void warnAboutBrokenConfig() {
    if (const auto& problem = configProblem()) {
        std::cerr << "Warning: " << *problem << "; going on without its settings\n";
    }
}

}  // namespace

std::string Call::text(std::string_view flag) const {
    return command_.getString(flag).value_or("");
}

std::int64_t Call::integer(std::string_view flag) const {
    return command_.getInt64(flag).value_or(0);
}

bool Call::boolean(std::string_view flag) const {
    return command_.getBool(flag).value_or(false);
}

std::optional<std::string> Call::optionalText(std::string_view flag) const {
    if (!command_.changed(flag)) {
        return std::nullopt;
    }
    return text(flag);
}

void attachApiCommands(cli::Command& group, std::span<const ApiCommand> commands) {
    for (const ApiCommand& row : commands) {
        cli::Command& command = *row.command;
        command.use = row.name;
        command.shortText = row.shortText;
        command.example = std::string(row.exampleHead) + " " + std::string(connectionExampleTail);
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

void runPipeline(const ApiCommand& row, cli::Command& command) {
    warnAboutBrokenConfig();
    const std::string configName = command.getString("config").value_or("");
    orla::Credentials credentials = orla::LoadConfig(command, configName, settingsTree());
    const orla::ParamList required{{"ak", credentials.ak},
                                   {"sk", credentials.sk},
                                   {"endpoint", credentials.endpoint},
                                   {"region_id", credentials.region_id}};
    if (!orla::ValidateRequiredParams(command, required)) {
        return;  // nothing is logged, nothing is sent
    }
    const Call call(command, std::move(credentials));
    if (row.check) {
        if (auto failure = row.check(call)) {
            std::cout << *failure << '\n';
            return;
        }
    }
    if (row.logCommandLine) {
        orla::BuildLogCommand(command, call.sk());
    }
    printResponse(row.call(call));
}

}  // namespace cmd
