#pragma once
// "config.yaml" on disk: found or created at start-up, replaced atomically when saved.

#include <optional>
#include <string>

#include "settings/store.h"

namespace settings {

// What start-up found: the settings, whether the file was just created, and why it is unusable.
struct ConfigFile {
    Store store;                          // empty when the file was new, unreadable or broken
    bool created = false;                 // the file did not exist and was created empty (0600)
    std::optional<std::string> problem;   // the file exists but cannot be read or parsed
    std::string error;                    // the system's error text when it could not be created
};

// Reads the file at `path`, creating it empty with mode 0600 when it does not exist.
ConfigFile openConfigFile(const std::string& path);

// Replaces the file at `path` with the store's YAML: a temporary file (0600) in the same
// directory is written, flushed to disk and renamed over it. Returns the failure's text.
std::optional<std::string> saveConfigFile(const std::string& path, const Store& store);

}  // namespace settings
