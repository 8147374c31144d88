/*
 * Keeps spent ids in a hash table with linear probing, where an expiry of 0 marks a free slot.
 * Slots are freed only by rebuild, which copies the live ones into a fresh table, so a probe can
 * stop at the first free slot. insert rebuilds when the table would pass three quarters full,
 * forgetExpired whenever it is called. A caller that must notice a repeated id has to ask holds
 * first, since insert overwrites a digest it finds, expired or not.
 */
#include "local/auth/spent_ids.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace local {

namespace {

// A power of two, which doubling and halving preserve: probing masks with the size less one.
constexpr std::size_t smallestTable = 64;

std::uint64_t readWord(const unsigned char* bytes) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

}  // namespace

SpentDigest digestOf(std::string_view ak, std::string_view id) {
    std::string text;
    text.reserve(ak.size() + 1 + id.size());
    // The space keeps "ab" with "c" apart from "a" with "bc".
    text.append(ak).append(1, ' ').append(id);
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), hash, &length, EVP_sha256(), nullptr);
    return {readWord(hash), readWord(hash + 8)};
}

std::optional<std::size_t> SpentIds::find(const SpentDigest& digest) const {
    if (slots_.empty()) return std::nullopt;
    for (std::size_t at = home(digest);; at = (at + 1) & (slots_.size() - 1)) {
        const Slot& slot = slots_[at];
        if (slot.expiry == 0) return std::nullopt;
        if (slot.digest == digest) return at;
    }
}

bool SpentIds::holds(const SpentDigest& digest, std::int64_t now) const {
    auto at = find(digest);
    return at && slots_[*at].expiry >= now;
}

void SpentIds::count(KeyNumber key, int change) {
    if (key >= perKey_.size()) {
        perKey_.resize(key + 1, 0);
        earliest_.resize(key + 1, 0);
    }
    perKey_[key] += change;
}

void SpentIds::place(const Slot& slot) {
    for (std::size_t at = home(slot.digest);; at = (at + 1) & (slots_.size() - 1)) {
        if (slots_[at].expiry == 0) {
            slots_[at] = slot;
            ++used_;
            count(slot.key, +1);
            return;
        }
    }
}

void SpentIds::rebuild(std::int64_t now, std::size_t roomFor) {
    std::vector<Slot> old = std::move(slots_);
    std::size_t live = std::count_if(old.begin(), old.end(),
                                     [&](const Slot& slot) { return slot.expiry != 0 && slot.expiry >= now; });
    // Grows by doubling past three quarters full, so that an id costs at most 64 bytes right after
    // growing, and shrinks by halving below three sixteenths, so that a burst's room is given back
    // without a table that sits near either bound rebuilding over and over.
    std::size_t size = std::max(smallestTable, old.size());
    while (4 * (live + roomFor) > 3 * size) size *= 2;
    while (size > smallestTable && 16 * (live + roomFor) < 3 * size) size /= 2;
    slots_.assign(size, Slot{});
    used_ = 0;
    std::fill(perKey_.begin(), perKey_.end(), 0);
    std::fill(earliest_.begin(), earliest_.end(), 0);
    for (const Slot& slot : old) {
        if (slot.expiry == 0 || slot.expiry < now) continue;
        place(slot);
        std::int64_t& earliest = earliest_[slot.key];
        if (earliest == 0 || slot.expiry < earliest) earliest = slot.expiry;
    }
}

void SpentIds::insert(const SpentDigest& digest, std::int64_t expiry, KeyNumber key, std::int64_t now) {
    // The expiry must not be 0, which would mark the slot free; seconds since 1970 fit 32 bits
    // until 2106.
    Slot slot{digest, static_cast<std::uint32_t>(expiry), key};
    if (auto at = find(digest)) {
        // An expired id spent again takes its old slot.
        Slot& reused = slots_[*at];
        count(reused.key, -1);
        count(key, +1);
        reused = slot;
        return;
    }
    // used_ counts expired ids too, so the rebuild may only clear them out without growing; it
    // also makes the first table, when there are no slots yet.
    if (4 * (used_ + 1) > 3 * slots_.size()) rebuild(now, 1);
    place(slot);
    // place has just counted the key, so earliest_ reaches its number.
    if (earliest_[key] == 0 || slot.expiry < earliest_[key]) earliest_[key] = slot.expiry;
}

void SpentIds::forgetExpired(std::int64_t now) { rebuild(now, 0); }

}  // namespace local
