#pragma once
// The one reply envelope of the stand-in service, and the one table that turns a failure's kind
// into its HTTP status.

#include <string>
#include <string_view>

#include "local/core/failure.h"

namespace local {

// One reply: HTTP status, service code ("OK" or an error code), message and data.
struct Reply {
    int status = 200;
    std::string code = "OK";
    std::string message = "success";
    Json data = nullptr;
    int retryAfterSeconds = 0;  // sent as Retry-After when set

    Reply() = default;
    Reply(int status, std::string code, std::string message, Json data = nullptr)
        : status(status), code(std::move(code)), message(std::move(message)), data(std::move(data)) {}
    // The refusal of a failure: its kind's status, its code, message and details.
    Reply(Failure failure);
};

// The HTTP status of a failure's kind.
int statusOf(FailureKind kind);

// A successful reply carrying `data`.
Reply ok(Json data);

// The envelope text {"code","message","requestId","data"} of a reply; invalid UTF-8 is replaced.
std::string renderEnvelope(const Reply& reply, std::string_view requestId);

}  // namespace local
