#include "local/auth/auth.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "local/auth/query.h"

namespace local {

namespace {

constexpr std::string_view headerMiddle = " Headers=varno-qel-request-id;qel-date Signature=";
constexpr std::size_t signatureLength = 44;
constexpr std::size_t maxRequestIdLength = 128;

// The ak of a well-formed "AK Headers=varno-qel-request-id;qel-date Signature=BASE64".
std::optional<std::string_view> akOf(std::string_view authorization) {
    auto blank = authorization.find(' ');
    if (blank == 0 || blank == std::string_view::npos) return std::nullopt;
    auto rest = authorization.substr(blank);
    if (rest.substr(0, headerMiddle.size()) != headerMiddle) return std::nullopt;
    if (rest.size() != headerMiddle.size() + signatureLength) return std::nullopt;
    return authorization.substr(0, blank);
}

bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The refusal of a request that lacks a header the signature needs, or has one past its limit.
ravix::Expected<void, Failure> checkHeaders(const SignedRequest& request) {
    const std::pair<std::string_view, std::string_view> required[] = {
        {orla::authorizationHeader, request.authorization},
        {orla::requestIdHeader, request.requestId},
        {orla::dateHeader, request.date},
    };
    for (const auto& [name, value] : required) {
        if (value.empty()) {
            return unauthenticated("MissingAuthentication",
                                "the request has no " + std::string(name) + " header");
        }
    }
    if (request.requestId.size() > maxRequestIdLength) {
        return unauthenticated("InvalidRequestId", "Varno-Qel-Request-Id is longer than " +
                                                    std::to_string(maxRequestIdLength) + " characters");
    }
    return {};
}

// The refusal of a request whose date does not read or lies outside the signature window.
ravix::Expected<void, Failure> checkDate(std::string_view date, std::optional<std::time_t> parsed, std::time_t now) {
    if (!parsed) {
        return unauthenticated("InvalidDate", "Qel-Date \"" + std::string(date) +
                                               "\" is not a local time of the form YYYYMMDDThhmmssZ");
    }
    long long skew = static_cast<long long>(now) - static_cast<long long>(*parsed);
    if (std::llabs(skew) <= signatureWindow.count()) return {};
    std::string direction = skew > 0 ? " seconds behind" : " seconds ahead of";
    return unauthenticated("RequestTimeTooSkewed",
                        "Qel-Date " + std::string(date) + " is " + std::to_string(std::llabs(skew)) +
                            direction + " the server's local clock (" +
                            std::to_string(signatureWindow.count()) + " allowed)",
                        Json{{"skewSeconds", skew}});
}

}  // namespace

std::optional<std::time_t> parseQelDate(std::string_view text) {
    if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
    auto number = [&](std::size_t from, std::size_t count) -> int {
        int value = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return -1;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    std::tm fields{};
    fields.tm_year = number(0, 4) - 1900;
    fields.tm_mon = number(4, 2) - 1;
    fields.tm_mday = number(6, 2);
    fields.tm_hour = number(9, 2);
    fields.tm_min = number(11, 2);
    fields.tm_sec = number(13, 2);
    fields.tm_isdst = -1;
    const std::tm asWritten = fields;
    std::time_t when = std::mktime(&fields);
    // mktime normalises impossible fields (a 31 April, digits that were not digits): refuse those.
    if (when == -1 || fields.tm_year != asWritten.tm_year || fields.tm_mon != asWritten.tm_mon ||
        fields.tm_mday != asWritten.tm_mday || fields.tm_hour != asWritten.tm_hour ||
        fields.tm_min != asWritten.tm_min || fields.tm_sec != asWritten.tm_sec) {
        return std::nullopt;
    }
    return when;
}

ReplayGuard::ReplayGuard(Database& db, std::int64_t requestsPerKey) : requestsPerKey_(requestsPerKey) {
    if (auto loaded = load(db); !loaded) {
        fileProblem_ = loaded.error();
        std::fprintf(stderr, "ravix-local: cannot keep spent request ids: %s\n", fileProblem_.c_str());
    }
}

namespace {

// A digest as the replay file stores it.
std::string_view digestBytes(const SpentDigest& digest) {
    return {reinterpret_cast<const char*>(&digest), sizeof digest};
}

SpentDigest digestFromBytes(std::string_view bytes) {
    SpentDigest digest;
    if (bytes.size() == sizeof digest) std::memcpy(&digest, bytes.data(), sizeof digest);
    return digest;
}

// An id as earlier versions kept it, "AK ID", split into its key and id.
std::pair<std::string_view, std::string_view> splitKeptId(std::string_view kept) {
    auto blank = kept.find(' ');
    if (blank == std::string_view::npos) return {kept, {}};
    return {kept.substr(0, blank), kept.substr(blank + 1)};
}

}  // namespace

ravix::Status ReplayGuard::load(Database& db) {
    std::time_t now = std::time(nullptr);
    auto rememberKept = [&](const Row& row) {
        auto [ak, id] = splitKeptId(row.view(0));
        remember(ak, digestOf(ak, id), row.integer(1), now);
    };
    // Ids that earlier versions kept in the main database count as well.
    auto earlier = db.read([&](Connection& c) -> Result<bool> {
        if (auto ran = c.run("SELECT id, expires FROM spent_request_ids", {}, rememberKept); !ran) {
            return storageFailure(ran.error());
        }
        return true;
    });
    if (!earlier) return earlier.error().message;
    if (db.inMemory()) return {};
    auto opened = Connection::open(db.path() + ".replay", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!opened) return opened.error();
    // Earlier versions kept whole ids; they move to digests once, which also gives their room back.
    if (auto made = opened->script("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                                   " CREATE TABLE IF NOT EXISTS spent_request_ids"
                                   " (id TEXT PRIMARY KEY, expires INTEGER NOT NULL) WITHOUT ROWID;"
                                   " CREATE TABLE IF NOT EXISTS spent_digests (digest BLOB PRIMARY KEY,"
                                   " access_key TEXT NOT NULL, expires INTEGER NOT NULL) WITHOUT ROWID;");
        !made) {
        return made.error();
    }
    if (auto ran = opened->run("SELECT id, expires FROM spent_request_ids", {}, rememberKept); !ran) {
        return ran.error();
    }
    if (auto ran = opened->run("SELECT access_key, digest, expires FROM spent_digests", {},
                               [&](const Row& row) {
                                   remember(row.view(0), digestFromBytes(row.view(1)), row.integer(2), now);
                               });
        !ran) {
        return ran.error();
    }
    file_ = std::move(*opened);
    return {};
}

SpentIds::KeyNumber ReplayGuard::keyNumber(std::string_view ak) {
    auto [at, added] = keyNumbers_.try_emplace(std::string(ak), static_cast<SpentIds::KeyNumber>(keyNumbers_.size()));
    return at->second;
}

void ReplayGuard::remember(std::string_view ak, const SpentDigest& digest, std::int64_t expiry, std::time_t now) {
    if (expiry < now) return;
    spent_.insert(digest, expiry, keyNumber(ak), now);
}

void ReplayGuard::keepOnDisk(std::string_view ak, const SpentDigest& digest, std::int64_t expiry) {
    auto ran = file_->run("INSERT OR REPLACE INTO spent_digests (digest, access_key, expires) VALUES (?1, ?2, ?3)",
                          {digestBytes(digest), ak, expiry});
    if (ran && fileFailing_) {
        std::fputs("ravix-local: spent request ids are written to the replay file again\n", stderr);
    } else if (!ran && !fileFailing_) {
        std::fprintf(stderr,
                     "ravix-local: spent request ids are kept in memory only, as the replay file cannot be"
                     " written (%s); replays are still refused, but a restart now would forget them\n",
                     ran.error().c_str());
    }
    fileFailing_ = !ran;
}

void ReplayGuard::forgetExpired(std::time_t now) {
    if (now < nextSweep_) return;
    // Past its expiry a request's date is out of the window, so the date check refuses a replay;
    // until the sweep an expired id only takes room.
    spent_.forgetExpired(now);
    if (file_) {
        std::ignore = file_->run("DELETE FROM spent_digests WHERE expires < ?1", {std::int64_t{now}});
        std::ignore = file_->run("DELETE FROM spent_request_ids WHERE expires < ?1", {std::int64_t{now}});
    }
    nextSweep_ = now + 60;
}

Failure ReplayGuard::overShare(std::string_view ak, SpentIds::KeyNumber key, std::time_t now) const {
    std::int64_t wait = std::max<std::int64_t>(1, spent_.earliestExpiryOf(key) - now + 1);
    return tooMany("TooManyRequests",
                   "the access key " + std::string(ak) + " has made " + std::to_string(requestsPerKey_) +
                       " requests within " + std::to_string(signatureWindow.count() / 60) +
                       " minutes, the most one key may (--key-request-limit); ask again in " +
                       std::to_string(wait) + " seconds",
                   static_cast<int>(std::min<std::int64_t>(wait, 2 * signatureWindow.count())));
}

Result<bool> ReplayGuard::admit(std::string_view ak, std::string_view id, std::time_t requestDate, std::time_t now) {
    std::lock_guard lock(mutex_);
    if (!fileProblem_.empty()) return internalFailure("the server cannot keep spent request ids");
    forgetExpired(now);
    SpentDigest digest = digestOf(ak, id);
    if (spent_.holds(digest, now)) return false;
    SpentIds::KeyNumber key = keyNumber(ak);
    if (static_cast<std::int64_t>(spent_.countOf(key)) >= requestsPerKey_ && now >= nextRecount_) {
        // The count includes ids expired since the last sweep: recount before refusing, at most once a second.
        spent_.forgetExpired(now);
        nextRecount_ = now + 1;
    }
    if (static_cast<std::int64_t>(spent_.countOf(key)) >= requestsPerKey_) return overShare(ak, key, now);
    std::int64_t expiry = static_cast<std::int64_t>(requestDate) + signatureWindow.count();
    spent_.insert(digest, expiry, key, now);
    // Kept on disk before the request is served, so that a crash right after cannot reopen it.
    if (file_) keepOnDisk(ak, digest, expiry);
    return true;
}

std::int64_t ReplayGuard::size() {
    std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(spent_.size());
}

std::size_t ReplayGuard::bytes() {
    std::lock_guard lock(mutex_);
    return spent_.bytes();
}

Authenticator::Authenticator(const KeyRing& keys, Database& db, Now now, std::int64_t requestsPerKey)
    : keys_(keys), now_(std::move(now)), replays_(db, requestsPerKey) {}

Result<Caller> Authenticator::authenticate(const SignedRequest& request) {
    if (auto admitted = checkHeaders(request); !admitted) return std::move(admitted.error());
    auto ak = akOf(request.authorization);
    if (!ak) {
        return unauthenticated("MalformedAuthorization",
                            "Qel-Authorization must read \"AK" + std::string(headerMiddle) +
                                "\" followed by a 44-character Base64 signature");
    }
    const AccessKey* key = keys_.find(*ak);
    if (!key) {
        return unauthenticated("UnknownAccessKey", "the access key \"" + std::string(*ak) +
                                                    "\" is not known to this server");
    }
    std::time_t now = Clock::to_time_t(now_());
    auto date = parseQelDate(request.date);
    if (auto admitted = checkDate(request.date, date, now); !admitted) return std::move(admitted.error());

    auto decoded = decodeQuery(request.rawQuery);
    if (!decoded) {
        return invalid("InvalidQuery", decoded.error());
    }
    auto& pairs = *decoded;
    std::string afterQuery = orla::CanonicalQuery(pairs);
    std::string expected = orla::SignWithTimestamp(request.body, request.requestId, key->ak, key->sk,
                                                   request.date, afterQuery);
    if (!sameText(expected, request.authorization)) {
        std::string toSign = orla::StringToSign(request.body, request.requestId, request.date, afterQuery);
        return unauthenticated("SignatureDoesNotMatch",
                            "the signature does not match the one computed from this request: canonical query \"" +
                                afterQuery + "\", string to sign \"" + toSign + "\"",
                            Json{{"canonicalQuery", afterQuery}, {"stringToSign", toSign}});
    }

    if (request.region.empty()) {
        return invalid("MissingRegionId", "the request has no regionId header");
    }
    if (!key->allows(request.region)) {
        Json allowed = key->regions;
        return forbidden("RegionNotAllowed",
                       "the access key " + key->ak + " may not use the region \"" +
                           std::string(request.region) + "\"",
                       Json{{"allowedRegions", allowed}});
    }
    auto admitted = replays_.admit(key->ak, request.requestId, *date, now);
    if (!admitted) return std::move(admitted.error());
    if (!*admitted) {
        return conflict("ReplayedRequest",
                       "the request id " + std::string(request.requestId) +
                           " was already used within the last " +
                           std::to_string(signatureWindow.count() / 60) + " minutes");
    }
    return Caller{key, std::string(request.region), std::move(pairs)};
}

}  // namespace local
