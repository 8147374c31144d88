#pragma once
// The one reply envelope of the stand-in service, and `Result`, a value or the refusal in its place.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "local/expected.h"

namespace local {

using Json = nlohmann::json;

// One reply: HTTP status, service code ("OK" or an error code), message and data.
struct Reply {
    int status = 200;
    std::string code = "OK";
    std::string message = "success";
    Json data = nullptr;
};

// A successful reply carrying `data`.
Reply ok(Json data);
// A refusal with its HTTP status, error code and message; `details` goes into "data".
Reply failure(int status, std::string code, std::string message, Json details = nullptr);

// Common refusals, named after the condition they report.
Reply badParameter(std::string message);
Reply notFound(std::string code, std::string message);
Reply conflict(std::string code, std::string message);
Reply storageFailure(std::string_view detail);

// The envelope text {"code","message","requestId","data"} of a reply; invalid UTF-8 is replaced.
std::string renderEnvelope(const Reply& reply, std::string_view requestId);

// A value, or the refusal that replaced it.
template <class T>
using Result = Expected<T, Reply>;

}  // namespace local
