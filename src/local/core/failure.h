#pragma once
// Why an operation did not happen, said the same way by every layer below the API: a kind, which
// the API alone turns into an HTTP status, the service's error code, a message that helps the
// caller, and details for the reply's data.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "expected/expected.h"

namespace local {

using Json = nlohmann::json;

// What went wrong, as far as a caller can act on it.
enum class FailureKind {
    Invalid,          // the request asks for something the service does not take
    Unauthenticated,  // who sent it is not known
    Forbidden,        // the sender is known and may not do this
    NotFound,         // what it names does not exist
    NotAllowed,       // the path exists, the method does not
    Conflict,         // the state of what it names does not allow it now
    Gone,             // what it names existed and was removed for good
    TooMany,          // the sender has as much under way, or asked as often, as a limit allows
    NoSpace,          // the room for it is used up (a quota, or the disk); deletes still work
    ClientGone,       // the client left before its reply
    Internal,         // the service failed
    Busy,             // the service cannot take it now; asking again later may work
};

struct Failure {
    FailureKind kind = FailureKind::Internal;
    std::string code;     // the service's error code, as replies carry it
    std::string message;
    Json details = nullptr;
    int retryAfterSeconds = 0;  // when asking again may work, as a Retry-After header says; 0: not said
};

// A value, or the failure that took its place.
template <class T>
using Result = ravix::Expected<T, Failure>;

// What a refusal for want of disk room tells the client to wait before it asks again.
inline constexpr int diskFullRetrySeconds = 60;

// Failures named after the condition they report.
Failure invalid(std::string code, std::string message, Json details = nullptr);
Failure badParameter(std::string message);  // InvalidParameter
Failure unauthenticated(std::string code, std::string message, Json details = nullptr);
Failure forbidden(std::string code, std::string message, Json details = nullptr);
Failure notFound(std::string code, std::string message);
Failure notAllowed(std::string code, std::string message, Json details = nullptr);
Failure conflict(std::string code, std::string message);
Failure gone(std::string code, std::string message);
Failure clientGone(std::string code, std::string message);
Failure busy(std::string code, std::string message);
// `retryAfterSeconds` goes out as the Retry-After header when it is not 0.
Failure tooMany(std::string code, std::string message, int retryAfterSeconds, Json details = nullptr);
Failure noSpace(std::string code, std::string message, int retryAfterSeconds, Json details = nullptr);
Failure internalFailure(std::string message);  // InternalError
// A refusal of the database; a full disk is told apart as InsufficientStorage, which asking again
// after a delete may cure.
Failure storageFailure(std::string_view detail);

}  // namespace local
