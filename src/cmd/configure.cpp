#include <iostream>
#include <string>

#include "cmd/groups.h"
#include "cmd/root.h"
#include "settings/file.h"

namespace cmd {

cli::Command configureCmd;

namespace {

// The service's global endpoint and the default region, used when configure is not told otherwise.
constexpr const char* defaultEndpoint = "https://openapi.varnolog.com";
constexpr const char* defaultRegionId = "7c4a8d09ca3762af61e59520943dc264";
constexpr const char* defaultRegionName = "huadong1";

void runConfigure(cli::Command& command, const std::vector<std::string>&) {
    auto flag = [&command](std::string_view name) { return command.getString(name).value_or(""); };
    if (const auto& problem = configProblem()) {
        // Saving now would replace a file we could not read: keep it exactly as it is.
        std::cout << "Error saving configuration: " << *problem << '\n';
        return;
    }
    const std::string section = "config." + flag("region_name") + ".";
    settings::Store& store = settingsTree();
    store.set(section + "ak", flag("ak"));
    store.set(section + "sk", flag("sk"));
    store.set(section + "endpoint", flag("endpoint"));
    store.set(section + "region_id", flag("region_id"));
    if (auto error = settings::saveConfigFile(configFileName, store)) {
        std::cout << "Error saving configuration: " << *error << '\n';
        return;
    }
    std::cout << "Configuration saved successfully!,See config.yaml\n";
}

}  // namespace

void addConfigureCommand(cli::Command& root) {
    configureCmd.use = "configure";
    configureCmd.shortText =
        "Configure Log credentials(ak,sk,endpoint,regionId) save to config.yaml";
    configureCmd.example =
        "ravix configure <--ak> <--sk> [<--endpoint> <--region_id> <--region_name>]";
    configureCmd.run = runConfigure;
    cli::FlagSet& flags = configureCmd.localFlags();
    flags.addText("ak", 'a', "", "access_id");
    flags.addText("sk", 's', "", "access_key");
    flags.addText("endpoint", 'e', defaultEndpoint, "endpoint");
    flags.addText("region_id", 'i', defaultRegionId, "region_id");
    flags.addText("region_name", 'n', defaultRegionName, "region_name");
    configureCmd.markRequired("ak");
    configureCmd.markRequired("sk");
    root.addCommand(configureCmd);
}

}  // namespace cmd
