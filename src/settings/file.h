#pragma once
// "config.yaml" on disk: found or created at start-up, replaced atomically when saved.

#include <chrono>
#include <functional>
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

// How long a save waits for another run that is saving in the same directory.
inline constexpr std::chrono::milliseconds lockPatience{5000};

// Changes the file at `path` as one step that runs in parallel can share: while holding an
// exclusive lock on the file's directory (a lock on the file itself would go with the file
// that the atomic replace removes), reads the file afresh (a missing file is empty), applies
// `change`, and replaces the file as saveConfigFile does. Nothing is written when the lock
// is not had within `patience`, when the file cannot be read or parsed, or when an entry
// would not read back unchanged. Returns the failure's text.
std::optional<std::string> updateConfigFile(const std::string& path, const std::function<void(Store&)>& change,
                                            std::chrono::milliseconds patience = lockPatience);

}  // namespace settings
