#pragma once
// The keys of one unit's records in a range, held packed, and sets of them as one bit per key: a
// set of ten million matches takes 1.2 MB where a list of its keys takes 80 MB, and AND, OR and
// NOT are word-wide operations on the bits.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "local/core/failure.h"
#include "local/core/interruption.h"
#include "local/search/search_memory.h"
#include "local/search/search_plan.h"
#include "local/storage/db.h"

namespace local {

// The unit's record keys in a range, rising, each with its rank (its place among them). Keys go in
// blocks of 64, each key as its milliseconds and sequence after the block's first key, in as few
// bits as the block needs: a key of records a few milliseconds apart takes one or two bytes.
class KeyUniverse {
public:
    // Remembers where the last lookup ended, so that rising lookups skip the search.
    struct Hint {
        std::size_t block = 0;
        std::size_t index = 0;  // within the block
    };

    // Reads the keys of a unit's records in `range` from its key lists, holding them under `memory`.
    static Result<KeyUniverse> read(Connection& c, std::int64_t unitId, KeyRange range, MemoryAccount& memory,
                                    Interruption* interruption);

    std::size_t size() const { return size_; }
    // The key of a rank below size().
    std::int64_t at(std::size_t rank) const;
    // The rank of a key; nullopt when it is not one of them.
    std::optional<std::size_t> rankOf(std::int64_t key, Hint& hint) const;
    // The rank of the first key at or after `key` (size() when none is).
    std::size_t firstAtOrAfter(std::int64_t key) const;

private:
    static constexpr std::size_t blockKeys = 64;
    struct Block {
        std::int64_t first = 0;    // its first key
        std::uint64_t bitAt = 0;   // where its packed keys begin in bits_
        std::uint8_t msBits = 0;   // bits of a key's milliseconds after the first's
        std::uint8_t seqBits = 0;  // bits of a key's sequence within its millisecond
    };
    class Builder;

    std::size_t keysIn(std::size_t block) const;
    std::int64_t keyIn(const Block& block, std::size_t index) const;
    std::size_t blockOf(std::int64_t key) const;
    std::size_t blockFrom(std::size_t from, std::int64_t key) const;

    std::vector<Block> blocks_;
    std::vector<std::uint64_t> bits_;
    std::size_t size_ = 0;
    Reservation held_;
};

// A set of a universe's keys, one bit per rank. Move-only; its memory is held under an account.
class KeyBits {
public:
    // An empty set of `size` ranks (`full`: every rank in it).
    static Result<KeyBits> make(std::size_t size, MemoryAccount& memory, bool full = false);

    void set(std::size_t rank) { words_[rank / 64] |= std::uint64_t{1} << (rank % 64); }
    bool test(std::size_t rank) const { return (words_[rank / 64] >> (rank % 64)) & 1; }
    // How many ranks from `from` (included) to `to` (excluded) are in the set.
    std::size_t count(std::size_t from, std::size_t to) const;
    std::size_t count() const { return count(0, size_); }
    bool none() const;
    void intersect(const KeyBits& other);
    void unite(const KeyBits& other);
    // Every rank not in the set, and none that is.
    void complement();
    // The first rank in the set at or after `from` (size() when none is), or, `backwards`, the last
    // at or before `from` (size() when none is).
    std::size_t next(std::size_t from) const;
    std::size_t previous(std::size_t from) const;
    std::size_t size() const { return size_; }

private:
    std::vector<std::uint64_t> words_;
    std::size_t size_ = 0;
    Reservation held_;
};

}  // namespace local
