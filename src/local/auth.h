#pragma once
// Authentication of a request as a real gateway does it: the signature is recomputed from what
// arrived, the date must be near the server's local clock and a request id is accepted once.

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "local/db.h"
#include "local/keys.h"
#include "local/reply.h"
#include "orla/sign.h"

namespace local {

// How far "Qel-Date" may be from the server's clock, and how long a request id stays spent.
inline constexpr std::chrono::seconds signatureWindow{15 * 60};

// The parts of an arrived request that authentication reads; empty text means absent.
struct SignedRequest {
    std::string_view rawQuery;       // the target's text after "?", as received
    std::string_view body;           // the body bytes, as received
    std::string_view requestId;      // "Varno-Qel-Request-Id"
    std::string_view date;           // "Qel-Date"
    std::string_view authorization;  // "Qel-Authorization"
    std::string_view region;         // "Regionid"
};

// The caller of an accepted request and its decoded query.
struct Caller {
    const AccessKey* key = nullptr;
    std::string region;
    orla::QueryPairs query;
};

// Parses a "YYYYMMDDThhmmssZ" local wall-clock time; nullopt when malformed or impossible.
std::optional<std::time_t> parseQelDate(std::string_view text);

// Remembers accepted request ids until their date leaves the window, in the database, so that a
// restart does not open the window to replays; thread-safe.
class ReplayGuard {
public:
    explicit ReplayGuard(Database& db) : db_(db) {}
    // Records the id; false when it was already recorded and has not expired, a refusal when the
    // database fails.
    Result<bool> admit(const std::string& id, std::time_t requestDate, std::time_t now);
    // Ids currently remembered.
    std::int64_t size();

private:
    Database& db_;
};

// Checks signed requests against a key ring.
class Authenticator {
public:
    using Clock = std::chrono::system_clock;
    using Now = std::function<Clock::time_point()>;

    Authenticator(const KeyRing& keys, Database& db, Now now = [] { return Clock::now(); });

    // The caller, or the refusal (HTTP status, code, and a message that helps debugging).
    Result<Caller> authenticate(const SignedRequest& request);

private:
    const KeyRing& keys_;
    Now now_;
    ReplayGuard replays_;
};

}  // namespace local
