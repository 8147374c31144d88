/*
 * Holds the record keys of a unit within a time range in packed form, and sets of those records as
 * bitmaps over ranks, a rank being a key's position in rising order. Reading takes key lists from
 * the database, RisingKeys merges those that overlap, and Builder packs the outcome into blocks.
 * Lookups then turn keys into ranks and back, while KeyBits counts, combines and walks sets of
 * ranks. Two rules carry the rest: blocks before the last are full, and bits past a set's size
 * stay zero.
 */
#include "local/search/key_universe.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "local/records/record.h"
#include "local/storage/id_lists.h"

namespace local {

namespace {

// The low 20 bits of a key, which timeOfKey shifts away.
constexpr std::uint64_t sequenceMask = (std::uint64_t{1} << sequenceBits) - 1;

// 5 needs 3 bits and 0 needs none, so a block whose keys share one millisecond spends no bits on
// time.
std::uint8_t bitsFor(std::uint64_t largest) { return static_cast<std::uint8_t>(std::bit_width(largest)); }

// Reads a value that may straddle two words: 10 bits at position 60 take 4 from the first word and
// 6 from the next. The second shift is reached only with a nonzero offset, so it never shifts by
// 64, which would be undefined.
std::uint64_t readBits(const std::vector<std::uint64_t>& words, std::uint64_t at, unsigned width) {
    if (width == 0) return 0;
    const std::size_t word = at / 64;
    const unsigned offset = at % 64;
    std::uint64_t value = words[word] >> offset;
    if (offset + width > 64) value |= words[word + 1] << (64 - offset);
    return width == 64 ? value : value & ((std::uint64_t{1} << width) - 1);
}

// Only ORs bits in, so the target bits must still be zero and the value must fit its width; a
// wider value would spill into its neighbour.
void writeBits(std::vector<std::uint64_t>& words, std::uint64_t at, unsigned width, std::uint64_t value) {
    if (width == 0) return;
    const std::size_t word = at / 64;
    const unsigned offset = at % 64;
    words[word] |= value << offset;
    if (offset + width > 64) words[word + 1] |= value >> (64 - offset);
}

// The bytes a vector's storage takes.
template <class T>
std::size_t bytesOf(const std::vector<T>& v) {
    return v.capacity() * sizeof(T);
}

// Makes room in `v` for `needed` elements, growing by half at least; the reservation covers the old
// storage and the new one while both are held, and `others` bytes held beside them.
template <class T>
ravix::Expected<void, Failure> makeRoom(std::vector<T>& v, std::size_t needed, Reservation& held, std::size_t others,
                                        std::string_view what) {
    // Growing by half keeps repeated one-element calls cheap: a full vector of 2048 goes to 3072.
    // A refused reservation leaves the vector as it was.
    if (needed <= v.capacity()) return {};
    const std::size_t capacity = std::max({needed, v.capacity() + v.capacity() / 2, std::size_t{1024}});
    if (auto taken = held.resize(others + bytesOf(v) + capacity * sizeof(T), what); !taken) return taken;
    v.reserve(capacity);
    // The old storage is gone by now, so the reservation shrinks to what is really held.
    return held.resize(others + bytesOf(v), what);
}

constexpr std::string_view universeWhat = "the keys of the records in its time range";

}  // namespace

// Packs rising keys into blocks as they come.
class KeyUniverse::Builder {
public:
    explicit Builder(KeyUniverse& universe) : u_(universe) {}

    // Keys must come in rising order, as flush takes the first pending key as the smallest.
    ravix::Expected<void, Failure> add(std::int64_t key) {
        pending_[count_++] = key;
        if (count_ == blockKeys) return flush();
        return {};
    }
    // Must be called after the last key, or those still pending are lost. This is the one place
    // where a block may be left partly filled.
    ravix::Expected<void, Failure> finish() { return count_ > 0 ? flush() : ravix::Expected<void, Failure>(); }

private:
    // Stores each key as its milliseconds past the block's first key, above its sequence number,
    // at the smallest widths that fit the block. For times 1000, 1000 and 1005 with sequences 0, 1
    // and 3 the widths are 3 and 2 bits, and the last key becomes (5 << 2) | 3 = 23.
    ravix::Expected<void, Failure> flush() {
        Block block{pending_[0], bitEnd_, 0, 0};
        const std::int64_t firstMs = timeOfKey(block.first);
        std::uint64_t largestMs = 0, largestSeq = 0;
        for (std::size_t at = 0; at < count_; ++at) {
            largestMs = std::max(largestMs, static_cast<std::uint64_t>(timeOfKey(pending_[at]) - firstMs));
            largestSeq = std::max(largestSeq, static_cast<std::uint64_t>(pending_[at]) & sequenceMask);
        }
        block.msBits = bitsFor(largestMs);
        block.seqBits = bitsFor(largestSeq);
        const unsigned width = block.msBits + block.seqBits;
        const std::uint64_t end = bitEnd_ + count_ * width;
        // One word more than full words alone would need, so the partly used last word is covered;
        // new words start at zero, as writeBits requires.
        const std::size_t words = static_cast<std::size_t>(end / 64 + 1);
        if (auto room = makeRoom(u_.bits_, words, u_.held_, bytesOf(u_.blocks_), universeWhat); !room) return room;
        u_.bits_.resize(words, 0);
        for (std::size_t at = 0; at < count_; ++at) {
            const auto ms = static_cast<std::uint64_t>(timeOfKey(pending_[at]) - firstMs);
            const auto seq = static_cast<std::uint64_t>(pending_[at]) & sequenceMask;
            writeBits(u_.bits_, bitEnd_ + at * width, width, (ms << block.seqBits) | seq);
        }
        // The same reservation covers both vectors, so growing one must count the bytes of the
        // other.
        if (auto room = makeRoom(u_.blocks_, u_.blocks_.size() + 1, u_.held_, bytesOf(u_.bits_), universeWhat); !room) {
            return room;
        }
        u_.blocks_.push_back(block);
        u_.size_ += count_;
        // The next block starts at the very next bit, with no padding to a word.
        bitEnd_ = end;
        count_ = 0;
        return {};
    }

    KeyUniverse& u_;
    std::int64_t pending_[blockKeys] = {};
    std::size_t count_ = 0;
    std::uint64_t bitEnd_ = 0;
};

namespace {

// Puts the keys of lists read in the order of their first keys into rising order. A list holds keys
// within an hour of its first, so the lists of records that arrived late overlap those after them;
// a key below the first key of the list just read is final, as no list after it holds a smaller one.
class RisingKeys {
public:
    // Nothing is taken yet, which no budget refuses.
    explicit RisingKeys(MemoryAccount& memory) : held_(std::move(*Reservation::take(memory, 0, ""))) {}

    template <class Emit>
    ravix::Expected<void, Failure> addList(std::int64_t firstKey, const std::vector<std::int64_t>& keys,
                                           KeyRange range, Emit& emit) {
        // This goes first: it hands on the keys no later list can precede, which keeps the window
        // small. The bound is the list's own first key, even when that key is outside the range.
        if (auto done = emitBelow(firstKey, emit); !done) return done;
        const std::size_t before = window_.size();
        for (std::int64_t key : keys) {
            if (key < range.first || key > range.last) continue;
            if (auto room = makeRoom(window_, window_.size() + 1, held_, 0, "the keys of the records in its time range");
                !room) {
                return room;
            }
            window_.push_back(key);
        }
        // Mostly the list follows every key waiting, and nothing moves.
        if (before > start_ && before < window_.size() && window_[before] < window_[before - 1]) {
            // Merges two sorted runs, so the keys of a list must rise. With 250 and 300 waiting, a
            // list of 200 and 260 leaves 200, 250, 260, 300.
            std::inplace_merge(window_.begin() + static_cast<std::ptrdiff_t>(start_),
                               window_.begin() + static_cast<std::ptrdiff_t>(before), window_.end());
        }
        return {};
    }

    template <class Emit>
    ravix::Expected<void, Failure> finish(Emit& emit) {
        // No list follows, so the keys still waiting are final.
        return emitBelow(std::numeric_limits<std::int64_t>::max(), emit);
    }

private:
    template <class Emit>
    ravix::Expected<void, Failure> emitBelow(std::int64_t bound, Emit& emit) {
        while (start_ < window_.size() && window_[start_] < bound) {
            if (auto done = emit(window_[start_++]); !done) return done;
        }
        if (start_ == window_.size()) {
            window_.clear();
            start_ = 0;
        } else if (start_ > 4096 && start_ * 2 > window_.size()) {
            // Keys already handed on are dropped only when they outnumber those waiting, so each
            // erase moves fewer keys than it removes.
            window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(start_));
            start_ = 0;
        }
        return {};
    }

    Reservation held_;
    std::vector<std::int64_t> window_;
    std::size_t start_ = 0;
};

}  // namespace

Result<KeyUniverse> KeyUniverse::read(Connection& c, std::int64_t unitId, KeyRange range, MemoryAccount& memory,
                                      Interruption* interruption) {
    KeyUniverse universe;
    auto held = Reservation::take(memory, 0, universeWhat);
    if (!held) return std::move(held.error());
    universe.held_ = std::move(*held);
    // An empty range gives a universe without keys, and no query is run.
    if (range.empty()) return universe;
    Builder builder(universe);
    RisingKeys rising(memory);
    auto emit = [&](std::int64_t key) { return builder.add(key); };
    std::vector<std::int64_t> list;
    std::optional<Failure> failed;
    bool damaged = false;
    std::size_t rows = 0;
    // A list that begins before the range can still hold keys inside it, hence the lower bound
    // from firstListKeyFor; addList drops the keys outside. The order by first_id is what
    // RisingKeys relies on.
    auto ran = c.run("SELECT first_id, ids FROM unit_keys WHERE unit_id = ?1 AND first_id BETWEEN ?2 AND ?3"
                     " ORDER BY first_id",
                     {unitId, firstListKeyFor(range.first), range.last}, [&](const Row& row) {
                         // After a failure the remaining rows are passed over, and the first
                         // failure is the one reported.
                         if (failed || damaged) return;
                         if (!unpackIdsInto(row.view(1), list)) {
                             damaged = true;
                             return;
                         }
                         if (auto added = rising.addList(row.integer(0), list, range, emit); !added) {
                             failed = std::move(added.error());
                         } else if (interruption && ++rows % 1024 == 0) {
                             if (auto going = interruption->check(); !going) failed = std::move(going.error());
                         }
                     });
    if (failed) return std::move(*failed);
    if (!ran) return storageFailure(ran.error());
    if (damaged) return storageFailure("a list of the record keys of a unit is damaged");
    // The order matters: this call still feeds keys to the builder, whose own finish then packs
    // the last block.
    if (auto done = rising.finish(emit); !done) return std::move(done.error());
    if (auto done = builder.finish(); !done) return std::move(done.error());
    return universe;
}

// With blockKeys + 10 keys in all, block 1 holds 10.
std::size_t KeyUniverse::keysIn(std::size_t block) const {
    return block + 1 < blocks_.size() ? blockKeys : size_ - block * blockKeys;
}

// Undoes the packing: 23 with 2 sequence bits gives 5 milliseconds past the block's first and
// sequence 3. The OR is enough because firstKeyOf leaves the sequence bits zero.
std::int64_t KeyUniverse::keyIn(const Block& block, std::size_t index) const {
    const unsigned width = block.msBits + block.seqBits;
    const std::uint64_t packed = readBits(bits_, block.bitAt + index * width, width);
    const std::int64_t ms = timeOfKey(block.first) + static_cast<std::int64_t>(packed >> block.seqBits);
    return firstKeyOf(ms) | static_cast<std::int64_t>(packed & ((std::uint64_t{1} << block.seqBits) - 1));
}

// The rank must be below size_. Plain division finds the block because only the last may be short.
std::int64_t KeyUniverse::at(std::size_t rank) const { return keyIn(blocks_[rank / blockKeys], rank % blockKeys); }

// The last block whose first key is at or below `key`; blocks_.size() when the key is below all.
std::size_t KeyUniverse::blockOf(std::int64_t key) const {
    auto after = std::upper_bound(blocks_.begin(), blocks_.end(), key,
                                  [](std::int64_t k, const Block& block) { return k < block.first; });
    if (after == blocks_.begin()) return blocks_.size();
    return static_cast<std::size_t>(after - blocks_.begin()) - 1;
}

// The same as blockOf, sought forward from block `from` in growing steps when the key lies past it:
// a value's keys rise, mostly a few blocks apart.
std::size_t KeyUniverse::blockFrom(std::size_t from, std::int64_t key) const {
    // A key before the hinted block cannot be found by going forward, so the whole list of blocks
    // is searched.
    if (from >= blocks_.size() || key < blocks_[from].first) return blockOf(key);
    std::size_t low = from, step = 1;
    // From block 10 this probes 11, 13, 17 and so on. Block low always starts at or below the key,
    // so the search below ends past low and the subtraction lands on a real block.
    while (low + step < blocks_.size() && blocks_[low + step].first <= key) {
        low += step;
        step *= 2;
    }
    const auto end = blocks_.begin() + static_cast<std::ptrdiff_t>(std::min(blocks_.size(), low + step));
    auto after = std::upper_bound(blocks_.begin() + static_cast<std::ptrdiff_t>(low), end, key,
                                  [](std::int64_t k, const Block& block) { return k < block.first; });
    return static_cast<std::size_t>(after - blocks_.begin()) - 1;
}

// Gives the rank of a key, or nullopt when it is not in the universe. The hint only saves work:
// one that does not fit the key costs a longer search, not a wrong answer.
std::optional<std::size_t> KeyUniverse::rankOf(std::int64_t key, Hint& hint) const {
    auto holds = [&](std::size_t b) {
        return b < blocks_.size() && blocks_[b].first <= key && (b + 1 == blocks_.size() || key < blocks_[b + 1].first);
    };
    std::size_t b = hint.block;
    std::size_t low = 0;
    if (holds(b)) {
        low = hint.index;
    } else {
        b = holds(b + 1) ? b + 1 : blockFrom(b, key);
        if (b == blocks_.size()) return std::nullopt;
    }
    const Block& block = blocks_[b];
    const std::size_t keys = keysIn(b);
    // The hint may stand past the last key after an earlier miss, or past this key when lookups
    // step back; both restart at the block's beginning.
    if (low >= keys || keyIn(block, low) > key) low = 0;
    // Rising lookups mostly land a few keys past the last one: look there before searching.
    std::size_t high = std::min(keys, low + 4);
    while (low < high && keyIn(block, low) < key) ++low;
    // From index 10 the scan tries 10 to 13; when it runs out, halving covers 14 to the end of the
    // block.
    if (low == high && high < keys) {
        high = keys;
        while (low < high) {
            const std::size_t middle = (low + high) / 2;
            if (keyIn(block, middle) < key) low = middle + 1;
            else high = middle;
        }
    }
    // Kept on a miss too, so the next larger key starts from where this one would have stood.
    hint = {b, low};
    if (low == keys || keyIn(block, low) != key) return std::nullopt;
    return b * blockKeys + low;
}

// A key above the block's last gives the first rank of the next block, or size_ after the last
// block. That is right because the next block starts above the key.
std::size_t KeyUniverse::firstAtOrAfter(std::int64_t key) const {
    const std::size_t b = blockOf(key);
    if (b == blocks_.size()) return 0;
    std::size_t low = 0, high = keysIn(b);
    while (low < high) {
        const std::size_t middle = (low + high) / 2;
        if (keyIn(blocks_[b], middle) < key) low = middle + 1;
        else high = middle;
    }
    return b * blockKeys + low;
}

Result<KeyBits> KeyBits::make(std::size_t size, MemoryAccount& memory, bool full) {
    KeyBits bits;
    // Rounded up: 65 ranks take two words.
    const std::size_t words = (size + 63) / 64;
    auto held = Reservation::take(memory, words * sizeof(std::uint64_t), "a set of the records that match");
    if (!held) return std::move(held.error());
    bits.held_ = std::move(*held);
    bits.size_ = size;
    bits.words_.assign(words, 0);
    if (full) bits.complement();
    return bits;
}

// Counts ranks from `from` up to but not including `to`, which must not exceed the size. For 60 to
// 70, the first word keeps bits 60 to 63 and the second bits 0 to 5.
std::size_t KeyBits::count(std::size_t from, std::size_t to) const {
    if (from >= to) return 0;
    std::size_t found = 0;
    const std::size_t first = from / 64, last = (to - 1) / 64;
    for (std::size_t word = first; word <= last; ++word) {
        std::uint64_t bits = words_[word];
        if (word == first) bits &= ~std::uint64_t{0} << (from % 64);
        // When `to` is a multiple of 64 the last word counts whole; the mask would come out as
        // zero and drop it.
        if (word == last && to % 64 != 0) bits &= (std::uint64_t{1} << (to % 64)) - 1;
        found += static_cast<std::size_t>(std::popcount(bits));
    }
    return found;
}

bool KeyBits::none() const {
    return std::all_of(words_.begin(), words_.end(), [](std::uint64_t word) { return word == 0; });
}

// Both sets must have the same size, as ranks mean the same records only within one universe;
// unite needs this too.
void KeyBits::intersect(const KeyBits& other) {
    for (std::size_t at = 0; at < words_.size(); ++at) words_[at] &= other.words_[at];
}

void KeyBits::unite(const KeyBits& other) {
    for (std::size_t at = 0; at < words_.size(); ++at) words_[at] |= other.words_[at];
}

void KeyBits::complement() {
    for (auto& word : words_) word = ~word;
    // Ranks past the size stay out, so that counts and walks need not mind them.
    if (size_ % 64 != 0) words_.back() &= (std::uint64_t{1} << (size_ % 64)) - 1;
}

// Finds the first set rank at or after `from`, so a walk goes on with the found rank plus one.
// size_ means there is none.
std::size_t KeyBits::next(std::size_t from) const {
    if (from >= size_) return size_;
    std::size_t word = from / 64;
    std::uint64_t bits = words_[word] & (~std::uint64_t{0} << (from % 64));
    while (bits == 0) {
        if (++word == words_.size()) return size_;
        bits = words_[word];
    }
    return word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
}

// Finds the last set rank at or before `from`, which is first brought down to the last valid rank.
// None is reported as size_, since 0 is a real rank.
std::size_t KeyBits::previous(std::size_t from) const {
    if (size_ == 0) return size_;
    from = std::min(from, size_ - 1);
    std::size_t word = from / 64;
    const unsigned keep = from % 64 + 1;
    // All 64 bits are kept by a separate case, because shifting a 64-bit value by 64 is undefined.
    std::uint64_t bits = words_[word] & (keep == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << keep) - 1);
    while (bits == 0) {
        if (word == 0) return size_;
        bits = words_[--word];
    }
    return word * 64 + 63 - static_cast<std::size_t>(std::countl_zero(bits));
}

}  // namespace local
