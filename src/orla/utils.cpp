/*
 * Fills the connection settings that flags left empty from one stored section, and separately
 * turns a list of named values into a single error line naming the empty ones.
 */
#include "orla/utils.h"

#include <utility>

#include "settings/store.h"

namespace orla {

Credentials LoadConfig(Credentials flags, std::string_view configName, const settings::Store& store) {
    Credentials credentials = std::move(flags);
    if (configName.empty()) {
        return credentials;  // without a section name the file is not consulted
    }
    // A configName of "prod" looks up the section "config.prod".
    const auto section = store.section("config." + std::string(configName));
    auto fillFromFile = [&section](std::string& value, const char* key) {
        if (!value.empty()) {
            return;  // a non-empty flag wins over the file
        }
        // A key absent from the section leaves the value empty, and no error is raised here.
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

std::optional<std::string> ValidateRequiredParams(const ParamList& params) {
    std::string missing;
    for (const auto& [name, value] : params) {
        if (value.empty()) {
            // An empty list so far marks the first name, which takes no separator: empty ak and sk
            // give "ak, sk".
            missing += missing.empty() ? name : ", " + name;
        }
    }
    if (missing.empty()) {
        return std::nullopt;
    }
    return "Error: Missing required parameters: " + missing;
}

}  // namespace orla
