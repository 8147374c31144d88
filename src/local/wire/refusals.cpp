/*
 * Holds the refusals the server can answer with and words the message of each. A table ties every
 * Refusal name to its status and code, and compile-time checks keep it in step with the names. The
 * functions below go through refusal(), which looks up the row and adds the message, so a status
 * is written in one place only.
 */
#include "local/wire/refusals.h"

#include <iterator>

namespace local {

namespace {

// A row's position matters, because kindOf() uses the name as an index: UriTooLong is 4 and must
// be the fifth row. Two rows share status 503, so clients tell them apart by the code.
constexpr RefusalKind kinds[] = {
    {Refusal::BadRequest, 400, "BadRequest"},
    {Refusal::RequestTimeout, 408, "RequestTimeout"},
    {Refusal::LengthRequired, 411, "LengthRequired"},
    {Refusal::PayloadTooLarge, 413, "PayloadTooLarge"},
    {Refusal::UriTooLong, 414, "UriTooLong"},
    {Refusal::UnsupportedContentEncoding, 415, "UnsupportedContentEncoding"},
    {Refusal::ExpectationFailed, 417, "ExpectationFailed"},
    {Refusal::HeadersTooLarge, 431, "HeadersTooLarge"},
    {Refusal::InternalError, 500, "InternalError"},
    {Refusal::SearchTimeout, 503, "SearchTimeout"},
    {Refusal::ServerBusy, 503, "ServerBusy"},
};

// The table lists the names in their order, one entry each, so that a name is its own index.
constexpr bool inNameOrder() {
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        if (static_cast<std::size_t>(kinds[i].name) != i) return false;
    }
    // Catches a missing or extra row at the end, which the loop cannot see: ServerBusy is 10, so
    // there must be 11 rows. A name added after ServerBusy has to take its place here.
    return std::size(kinds) == static_cast<std::size_t>(Refusal::ServerBusy) + 1;
}
static_assert(inNameOrder(), "every refusal needs its entry, in the order of the names");

}  // namespace

// The span views the constant table, so it stays valid as long as the program runs.
std::span<const RefusalKind> refusalKinds() { return kinds; }

// There is no range check; the static_assert above covers the declared names, but a number cast to
// Refusal could read past the table.
const RefusalKind& kindOf(Refusal name) { return kinds[static_cast<std::size_t>(name)]; }

// The code is copied into the refusal, so the result owns all its text and can outlive the
// caller's arguments.
WireRefusal refusal(Refusal name, std::string message) {
    const RefusalKind& kind = kindOf(name);
    return {kind.status, std::string(kind.code), std::move(message)};
}

WireRefusal badRequest(std::string message) { return refusal(Refusal::BadRequest, std::move(message)); }

WireRefusal unknownMethod() {
    return badRequest("the request is not well-formed HTTP or uses an unknown method");
}

// Names both time limits because the caller does not say which part was late.
WireRefusal requestTimeout(std::chrono::milliseconds headTimeout, std::chrono::milliseconds bodyTimeout) {
    return refusal(Refusal::RequestTimeout, "the request did not arrive in time (head within " +
                                                std::to_string(headTimeout.count()) + " ms, body within " +
                                                std::to_string(bodyTimeout.count()) + " ms)");
}

WireRefusal lengthRequired(std::string_view method) {
    return refusal(Refusal::LengthRequired,
                   "a " + std::string(method) + " needs Content-Length or chunked Transfer-Encoding");
}

// The limit is on decoded bytes, so a small compressed body can be refused when it inflates past
// it.
WireRefusal payloadTooLarge(std::size_t limit) {
    return refusal(Refusal::PayloadTooLarge, "the request body is larger than this server accepts (" +
                                                 std::to_string(limit) + " bytes, decoded)");
}

WireRefusal uriTooLong(std::size_t limit) {
    return refusal(Refusal::UriTooLong, "the request target is longer than " + std::to_string(limit) + " bytes");
}

// `coding` is the client's own text, repeated in the message.
WireRefusal unsupportedContentEncoding(std::string_view coding) {
    return refusal(Refusal::UnsupportedContentEncoding,
                   "Content-Encoding must be gzip, deflate or identity, got \"" + std::string(coding) + "\"");
}

WireRefusal expectationFailed() {
    return refusal(Refusal::ExpectationFailed, "only \"Expect: 100-continue\" is understood");
}

WireRefusal headersTooLarge(std::size_t limit) {
    return refusal(Refusal::HeadersTooLarge,
                   "the request line and headers are longer than " + std::to_string(limit) + " bytes");
}

// The message is fixed and takes no argument, so details of the failure have to be recorded
// elsewhere.
WireRefusal internalError() { return refusal(Refusal::InternalError, "internal error"); }

// This limit is shared by all bodies in flight, unlike the one in payloadTooLarge(), which is for
// one request. The same request may therefore succeed later, hence a 503 and not a 413.
WireRefusal bodiesInFlightFull(std::size_t limit) {
    return refusal(Refusal::ServerBusy, "request bodies in flight have reached this server's limit of " +
                                            std::to_string(limit) + " bytes; ask again in a moment");
}

// Shares its status and code with bodiesInFlightFull() and workersBusy(); only the message tells
// the three apart.
WireRefusal noMemoryForBody() {
    return refusal(Refusal::ServerBusy,
                   "the server has no memory to hold the request body now; ask again in a moment");
}

WireRefusal workersBusy() {
    return refusal(Refusal::ServerBusy, "too many requests are waiting; ask again in a moment");
}

// For a search that never started. It has a code of its own, so a client can tell it from
// ServerBusy although both are 503.
WireRefusal searchWaitedTooLong(std::chrono::milliseconds budget) {
    return refusal(Refusal::SearchTimeout, "the search waited in the queue for a worker past its budget of " +
                                               std::to_string(budget.count()) +
                                               " ms and was not run; other searches keep the workers busy: "
                                               "ask again in a moment");
}

}  // namespace local
