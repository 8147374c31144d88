#pragma once
// Connection settings of an API command and the request audit log.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expected/expected.h"

namespace settings { class Store; }

namespace orla {

// The four connection settings of one API command.
struct Credentials {
    std::string ak;
    std::string sk;
    std::string endpoint;
    std::string region_id;
};

// The values of the connection flags (`flags`) win where non-empty over the section `configName`
// of the settings, entry by entry; without a section name the settings are not consulted.
Credentials LoadConfig(Credentials flags, std::string_view configName, const settings::Store& store);

// Parameter names and values in the order they are reported.
using ParamList = std::vector<std::pair<std::string, std::string>>;

// Nothing when every value is non-empty; otherwise the error line naming the missing parameters
// ("Error: Missing required parameters: ak, sk"), which the caller prints with its usage text.
std::optional<std::string> ValidateRequiredParams(const ParamList& params);

// One flag given on a command line, with its value as text ("true", "16", the text itself).
struct GivenFlag {
    std::string name;
    std::string value;
    bool isText = true;  // a text value may hold the secret or control characters; others cannot
};

// "request.log" is rotated before an append when it is larger than this many bytes.
inline constexpr std::uintmax_t maxLogSize = 10485760;
// Rotated logs left after a rotation.
inline constexpr int maxRotatedLogs = 2;

// Appends one time-stamped entry to "request.log", rotating first when needed. Error as text.
ravix::Status WriteCommandToLog(std::string_view command);
// Rebuilds the command line ("morlen log NAME --flag=value ...") from the command's name and its
// given flags in their order, logs it, returns it. The `sk` flag, and `secret` (the resolved
// secret key) wherever another text holds it, are masked; control characters in texts are
// written as visible escapes.
std::string BuildLogCommand(std::string_view commandName, const std::vector<GivenFlag>& given,
                            std::string_view secret = {});
// Appends an entry with WriteCommandToLog. The command goes on whatever happens, but a lost
// entry is never silent: the first failure of a run is reported on standard error.
void appendToAuditLog(std::string_view text);
// True when the file exists and is larger than maxLogSize.
bool shouldRotateLog(const std::string& filePath);
// Renames the file to "request_YYYYMMDD-hhmmss.log" and prunes old rotated logs.
ravix::Status rotateLog(const std::string& filePath);
// Deletes all but the newest maxRotatedLogs rotated logs, printing each deletion.
ravix::Status cleanupRotatedLogs();

}  // namespace orla
