#pragma once
// The request ids spent within the signature window, kept small: each is a 16-byte digest of its
// access key and id in one open-addressing table of 24-byte slots, with its expiry and the number
// of its key, so an id costs the same whatever its length and forgetting needs no second index.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace local {

// A request id as the guard keeps it: the first 16 bytes of SHA-256 over "AK ID".
struct SpentDigest {
    std::uint64_t high = 0, low = 0;
    bool operator==(const SpentDigest&) const = default;
};

// The digest of `id` spent by the access key `ak`.
SpentDigest digestOf(std::string_view ak, std::string_view id);

// The spent ids; not thread-safe (the guard holds its lock around it).
class SpentIds {
public:
    using KeyNumber = std::uint32_t;

    // Whether the digest was spent and has not expired by `now`.
    bool holds(const SpentDigest& digest, std::int64_t now) const;
    // Records a digest of key `key` until `expiry` (seconds since 1970); what expired before `now`
    // goes when the table must grow.
    void insert(const SpentDigest& digest, std::int64_t expiry, KeyNumber key, std::int64_t now);
    // Drops what expired before `now`, so that the table shrinks back after a burst.
    void forgetExpired(std::int64_t now);

    // Ids held, expired ones included until the next forgetExpired.
    std::size_t size() const { return used_; }
    // Ids of one key held, counted as size() counts them.
    std::size_t countOf(KeyNumber key) const { return key < perKey_.size() ? perKey_[key] : 0; }
    // When the oldest id of the key expires, as of the last forgetExpired; 0 when it had none.
    std::int64_t earliestExpiryOf(KeyNumber key) const { return key < earliest_.size() ? earliest_[key] : 0; }
    // The bytes the table holds.
    std::size_t bytes() const { return slots_.capacity() * sizeof(Slot); }

private:
    struct Slot {
        SpentDigest digest;
        std::uint32_t expiry = 0;  // 0: the slot is free
        KeyNumber key = 0;
    };
    static_assert(sizeof(Slot) == 24);

    std::size_t home(const SpentDigest& digest) const { return digest.low & (slots_.size() - 1); }
    // The slot holding the digest, expired or not.
    std::optional<std::size_t> find(const SpentDigest& digest) const;
    // Places a slot in a table known to have room, counting its key.
    void place(const Slot& slot);
    // Rebuilds the table with the live slots only, at a size that leaves room to grow.
    void rebuild(std::int64_t now, std::size_t roomFor);
    void count(KeyNumber key, int change);

    std::vector<Slot> slots_;  // a power of two in size, at most three quarters used
    std::size_t used_ = 0;
    std::vector<std::size_t> perKey_;
    std::vector<std::int64_t> earliest_;
};

}  // namespace local
