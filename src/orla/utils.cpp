#include "orla/utils.h"

#include <iostream>

#include "cli/command.h"
#include "settings/store.h"

namespace orla {

Credentials LoadConfig(const cli::Command& cmd, std::string_view configName,
                       const settings::Store& store) {
    auto flag = [&cmd](std::string_view name) { return cmd.getString(name).value_or(""); };
    Credentials credentials{flag("ak"), flag("sk"), flag("endpoint"), flag("region_id")};
    if (configName.empty()) {
        return credentials;  // without a section name the file is not consulted
    }
    const auto section = store.section("config." + std::string(configName));
    auto fillFromFile = [&section](std::string& value, const char* key) {
        if (!value.empty()) {
            return;  // a non-empty flag wins over the file
        }
        if (auto found = section.find(key); found != section.end()) {
            value = found->second;
        }
    };
    fillFromFile(credentials.ak, "ak");
    fillFromFile(credentials.sk, "sk");
    fillFromFile(credentials.endpoint, "endpoint");
    fillFromFile(credentials.region_id, "region_id");
    return credentials;
}

bool ValidateRequiredParams(const cli::Command& cmd, const ParamList& params) {
    std::string missing;
    for (const auto& [name, value] : params) {
        if (value.empty()) {
            missing += missing.empty() ? name : ", " + name;
        }
    }
    if (missing.empty()) {
        return true;
    }
    std::cerr << "Error: Missing required parameters: " << missing << '\n' << cmd.usageText();
    return false;
}

}  // namespace orla
