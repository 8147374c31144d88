#pragma once
// Lists of record keys packed in a blob, every number in 7-bit groups (the last group of a number
// has its high bit clear). The first key is written whole; each next one as the milliseconds since
// the key before, doubled, plus one when its sequence within the millisecond follows (it mostly is
// 0). Keys rise through a list, so a key mostly takes 2 or 3 bytes where it would take 8.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "local/records/record.h"

namespace local {

// A stored list holds up to keysPerList keys, all within keyListSpan of its first key (an hour), so
// that the lists that may hold keys from `first` on are those that begin from
// firstListKeyFor(first) on, however long ago a value was first seen.
inline constexpr std::size_t keysPerList = 128;
inline constexpr std::int64_t keyListSpan = firstKeyOf(3600 * 1000);
constexpr std::int64_t firstListKeyFor(std::int64_t first) { return first > keyListSpan ? first - keyListSpan : 0; }

// Packs keys given in rising order.
std::string packIds(const std::int64_t* ids, std::size_t count);

// Cuts keys given in rising order into the lists a row stores and calls write(first key, packed
// list) for each, stopping at the first that fails; what it gave back, or success.
template <class Write>
auto writeIdLists(const std::vector<std::int64_t>& ids, Write write)
    -> decltype(write(std::int64_t{}, std::string_view{})) {
    for (std::size_t start = 0; start < ids.size();) {
        std::size_t end = start + 1;
        while (end < ids.size() && end - start < keysPerList && ids[end] - ids[start] < keyListSpan) ++end;
        const std::string packed = packIds(ids.data() + start, end - start);
        if (auto written = write(ids[start], std::string_view(packed)); !written) return written;
        start = end;
    }
    return {};
}

// The keys of a packed list; nullopt when the blob is not one (cut short, or a key out of range).
std::optional<std::vector<std::int64_t>> unpackIds(std::string_view packed);
// The same into `ids` (emptied first), so that a loop over many lists reuses one buffer; false when
// the blob is not a list.
bool unpackIdsInto(std::string_view packed, std::vector<std::int64_t>& ids);

// Makes record_ids(BLOB) available on a connection: a table of one column, id, holding the keys of
// the packed list (none for NULL or a damaged blob). Returns an SQLite status.
int registerIdLists(sqlite3* handle);

}  // namespace local
