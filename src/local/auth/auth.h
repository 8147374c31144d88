#pragma once
// Authentication of a request as a real gateway does it: the signature is recomputed from what
// arrived, the date must be near the server's local clock and a request id is accepted once.

#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>

#include "local/storage/db.h"
#include "local/auth/keys.h"
#include "local/core/failure.h"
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

// Remembers accepted request ids until their date leaves the window; thread-safe. The ids live in
// memory and, beside a database file, in a small database of their own ("PATH.replay"), so that a
// restart does not open the window to replays and remembering an id never waits for the writer of
// the main database (a long reindex or delete).
class ReplayGuard {
public:
    explicit ReplayGuard(Database& db);
    // Records the id; false when it was already recorded and has not expired, a refusal when the
    // ids cannot be kept.
    Result<bool> admit(const std::string& id, std::time_t requestDate, std::time_t now);
    // Ids currently remembered.
    std::int64_t size();

private:
    // Reads the ids an earlier run kept; error text when the replay file cannot be used.
    ravix::Status load(Database& db);
    void remember(const std::string& id, std::int64_t expiry);
    void forgetExpired(std::time_t now);

    std::mutex mutex_;
    std::unordered_map<std::string, std::int64_t> spent_;  // id and the time it expires
    // The same, soonest expiry first, so that forgetting costs only what expires.
    std::priority_queue<std::pair<std::int64_t, std::string>, std::vector<std::pair<std::int64_t, std::string>>,
                        std::greater<>>
        expiries_;
    std::optional<Connection> file_;                       // none for a database in memory
    std::string fileProblem_;                              // why the replay file cannot be used
    std::time_t nextFileSweep_ = 0;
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
