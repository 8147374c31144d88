/*
 * Builds the configure command and, when it runs, stores connection values in the configuration
 * file. addConfigureCommand fills the shared command object and hangs it under the root;
 * runConfigure is the handler that reads the parsed flags. It tests all five values before it
 * starts the update, then writes four of them under a section named after the fifth. A failure is
 * reported on standard output and ends the run without the success line.
 */
#include <iostream>
#include <string>

#include "cmd/groups.h"
#include "cmd/root.h"
#include "settings/file.h"
#include "utf8/utf8.h"

namespace cmd {

cli::Command configureCmd;

namespace {

// The service's global endpoint and the default region, used when configure is not told otherwise.
constexpr const char* defaultEndpoint = "https://openapi.varnolog.com";
constexpr const char* defaultRegionId = "7c4a8d09ca3762af61e59520943dc264";
constexpr const char* defaultRegionName = "huadong1";

// The flags whose values configure stores; YAML carries only UTF-8 text unchanged.
constexpr const char* storedFlags[] = {"ak", "sk", "endpoint", "region_id", "region_name"};

void runConfigure(cli::Command& command, const std::vector<std::string>&) {
    auto flag = [&command](std::string_view name) { return command.getString(name).value_or(""); };
    for (const char* name : storedFlags) {
        // Checking the whole list first means that one bad value leaves the file as it was.
        if (!utf8::isValid(flag(name))) {
            std::cout << "Error saving configuration: the value of --" << name << " is not valid UTF-8\n";
            return;
        }
    }
    // region_name becomes part of the key and is not stored as a value of its own: with the
    // default, ak lands under config.huadong1.ak. A run with another name writes to a different
    // section.
    const std::string section = "config." + flag("region_name") + ".";
    // Read afresh under a lock, so that runs in parallel each add their section.
    auto error = settings::updateConfigFile(currentRunContext().configPath, [&](settings::Store& store) {
        store.set(section + "ak", flag("ak"));
        store.set(section + "sk", flag("sk"));
        store.set(section + "endpoint", flag("endpoint"));
        store.set(section + "region_id", flag("region_id"));
    });
    if (error) {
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
