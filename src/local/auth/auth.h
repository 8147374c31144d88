#pragma once
// Authentication of a request as a real gateway does it: the signature is recomputed from what
// arrived, the date must be near the server's local clock and a request id is accepted once.

#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "local/storage/db.h"
#include "local/auth/keys.h"
#include "local/auth/spent_ids.h"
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

// Signed requests one access key may make within the signature window, by default: 200 a second.
inline constexpr std::int64_t defaultRequestsPerKey = 180000;

// Remembers accepted request ids until their date leaves the window; thread-safe. The ids live in
// memory and, beside a database file, in a small database of their own ("PATH.replay"), so that a
// restart does not open the window to replays and remembering an id never waits for the writer of
// the main database (a long reindex or delete). When that file cannot be written (a full disk),
// the ids are kept in memory alone, which still refuses every replay until the process stops.
class ReplayGuard {
public:
    // `requestsPerKey` bounds the ids one key holds at once, and so the memory one key can pin.
    explicit ReplayGuard(Database& db, std::int64_t requestsPerKey = defaultRequestsPerKey);
    // Records `ak`'s id; false when it was already recorded and has not expired, a refusal when the
    // key has spent its share of ids or the ids cannot be kept.
    Result<bool> admit(std::string_view ak, std::string_view id, std::time_t requestDate, std::time_t now);
    // Ids currently remembered.
    std::int64_t size();
    // The bytes the ids take in memory.
    std::size_t bytes();

private:
    // Reads the ids an earlier run kept; error text when the replay file cannot be used.
    ravix::Status load(Database& db);
    void remember(std::string_view ak, const SpentDigest& digest, std::int64_t expiry, std::time_t now);
    SpentIds::KeyNumber keyNumber(std::string_view ak);
    // Keeps an id in the replay file; a failure leaves it in memory alone and is told once.
    void keepOnDisk(std::string_view ak, const SpentDigest& digest, std::int64_t expiry);
    void forgetExpired(std::time_t now);
    Failure overShare(std::string_view ak, SpentIds::KeyNumber key, std::time_t now) const;

    std::mutex mutex_;
    std::int64_t requestsPerKey_;
    SpentIds spent_;
    std::unordered_map<std::string, SpentIds::KeyNumber> keyNumbers_;
    std::optional<Connection> file_;  // none for a database in memory
    std::string fileProblem_;         // why the replay file cannot be used
    bool fileFailing_ = false;        // the last write to the file failed
    std::time_t nextSweep_ = 0;
    std::time_t nextRecount_ = 0;     // a key at its share is recounted at most this often
};

// Checks signed requests against a key ring.
class Authenticator {
public:
    using Clock = std::chrono::system_clock;
    using Now = std::function<Clock::time_point()>;

    Authenticator(const KeyRing& keys, Database& db, Now now = [] { return Clock::now(); },
                  std::int64_t requestsPerKey = defaultRequestsPerKey);

    // The caller, or the refusal (HTTP status, code, and a message that helps debugging).
    Result<Caller> authenticate(const SignedRequest& request);

private:
    const KeyRing& keys_;
    Now now_;
    ReplayGuard replays_;
};

}  // namespace local
