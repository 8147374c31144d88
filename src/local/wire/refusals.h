#pragma once
// The refusals the transport makes itself, before or instead of any operation: each has a name, and
// the table in refusals.cpp gives every name its status and code, so that no part of the wire picks
// a status by its number. The messages with a fixed shape are made here too; the ones that say which
// rule of the request head was broken are written where that rule is checked.

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace local {

// Every refusal the transport makes; ServerBusy stays the last (refusals.cpp checks its table by it).
enum class Refusal {
    BadRequest,
    RequestTimeout,
    LengthRequired,
    PayloadTooLarge,
    UriTooLong,
    UnsupportedContentEncoding,
    ExpectationFailed,
    HeadersTooLarge,
    InternalError,
    SearchTimeout,
    ServerBusy,
};

// What a client sees of one kind of refusal.
struct RefusalKind {
    Refusal name;
    int status;
    std::string_view code;
};

// The status and code of every refusal, one entry per name.
std::span<const RefusalKind> refusalKinds();

// The status and code of one refusal.
const RefusalKind& kindOf(Refusal name);

// A request refused before any operation runs.
struct WireRefusal {
    int status = 400;
    std::string code;
    std::string message;
};

// A refusal by name with the message that says why.
WireRefusal refusal(Refusal name, std::string message);

// 400: the request breaks a rule of HTTP; the message says which.
WireRefusal badRequest(std::string message);
// 400: a method HTTP does not define for a server like this one.
WireRefusal unknownMethod();
// 408: the head or the body did not arrive within its time.
WireRefusal requestTimeout(std::chrono::milliseconds headTimeout, std::chrono::milliseconds bodyTimeout);
// 411: a method that takes a body came without Content-Length or chunked framing.
WireRefusal lengthRequired(std::string_view method);
// 413: the decoded body passed `limit` bytes.
WireRefusal payloadTooLarge(std::size_t limit);
// 414: the request target is longer than `limit` bytes.
WireRefusal uriTooLong(std::size_t limit);
// 415: a content coding this server cannot decode.
WireRefusal unsupportedContentEncoding(std::string_view coding);
// 417: an expectation other than 100-continue.
WireRefusal expectationFailed();
// 431: the request line and headers are longer than `limit` bytes.
WireRefusal headersTooLarge(std::size_t limit);
// 500: the handler failed; what went wrong goes to the operator, never to the client.
WireRefusal internalError();
// 503: the bodies held at once would pass the budget of `limit` bytes.
WireRefusal bodiesInFlightFull(std::size_t limit);
// 503: the system gave no memory to hold a body.
WireRefusal noMemoryForBody();
// 503: the queue of whole requests waiting for a worker is full.
WireRefusal workersBusy();
// 503: a search waited for a worker longer than its time budget of `budget`, and was not run.
WireRefusal searchWaitedTooLong(std::chrono::milliseconds budget);

}  // namespace local
