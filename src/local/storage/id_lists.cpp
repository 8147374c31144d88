/*
 * Packs rising record keys into compact blobs and reads them back, for C++ callers and for SQL.
 * Both ways of reading go through IdReader, which checks each key as it decodes it and tells a
 * normal end from damage. On the SQL side the planner hands the blob to the filter callback, the
 * cursor keeps a copy, and each step yields one key as a row. The function has to be registered on
 * a connection before a query there can name it.
 */
#include "local/storage/id_lists.h"

#include <cstring>
#include <limits>
#include <new>
#include <string_view>

#include "local/storage/record_store.h"

namespace local {

namespace {

// The low 7 bits go first: 300 is 2 * 128 + 44, so it becomes the bytes 172 (44 with the high bit
// set) and 2. Zero still takes one byte.
void appendNumber(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// Reads one number at `at`, moving past it; false when the blob ends inside it or it is too long.
bool readNumber(std::string_view packed, std::size_t& at, std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64 && at < packed.size(); shift += 7) {
        auto byte = static_cast<unsigned char>(packed[at++]);
        value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80)) return true;
    }
    return false;
}

// Walks a packed list one key at a time.
class IdReader {
public:
    explicit IdReader(std::string_view packed) : packed_(packed) {}

    // The next key into `id`; false at the end or at damage (then `damaged` tells which).
    bool next(std::int64_t& id) {
        // Running out exactly between two keys is the normal end, so damaged_ stays false.
        if (at_ >= packed_.size()) return false;
        std::uint64_t number = 0;
        if (!readNumber(packed_, at_, number)) return fail();
        std::uint64_t key = number;
        // A number of 2001 is odd, so a sequence follows, and the time moves on by 2001 >> 1 =
        // 1000 ms. With 2000 the step is the same and the sequence is 0.
        if (!first_) {
            std::uint64_t sequence = 0;
            if ((number & 1) && !readNumber(packed_, at_, sequence)) return fail();
            std::uint64_t time = static_cast<std::uint64_t>(timeOfKey(last_)) + (number >> 1);
            // Checked before the shift, which could otherwise lose high bits of the time, and
            // before a large sequence could run into the time bits.
            if (time > maxTime || sequence >= sequenceLimit) return fail();
            key = (time << sequenceBits) | sequence;
        }
        // Keys must strictly rise, so a repeated key is damage too. The first key only has to fit
        // a signed 64-bit id.
        if (key > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
            (!first_ && key <= static_cast<std::uint64_t>(last_))) {
            return fail();
        }
        first_ = false;
        last_ = static_cast<std::int64_t>(key);
        id = last_;
        return true;
    }
    bool damaged() const { return damaged_; }

private:
    static constexpr std::uint64_t sequenceLimit = std::uint64_t{1} << sequenceBits;
    static constexpr std::uint64_t maxTime = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) >>
                                             sequenceBits;

    bool fail() {
        damaged_ = true;
        return false;
    }

    std::string_view packed_;
    std::size_t at_ = 0;
    bool first_ = true;
    bool damaged_ = false;
    std::int64_t last_ = 0;
};

// The table-valued function record_ids(blob): its cursor unpacks the blob as it steps.
struct IdCursor : sqlite3_vtab_cursor {
    // A copy of its own, because the argument's bytes last only for the filter call while `reader`
    // views them through later steps.
    std::string packed;
    std::optional<IdReader> reader;
    std::int64_t id = 0;
    std::int64_t row = 0;
    bool atEnd = true;

    // Moves to the next key; SQLITE_CORRUPT_VTAB when the list is damaged, so that no search
    // quietly misses the records it names.
    int step() {
        atEnd = !reader || !reader->next(id);
        ++row;
        // Keys ahead of the damage have already been returned as rows; the error comes at the step
        // that meets it.
        return atEnd && reader && reader->damaged() ? SQLITE_CORRUPT_VTAB : SQLITE_OK;
    }
};

int idsConnect(sqlite3* handle, void*, int, const char* const*, sqlite3_vtab** table, char**) {
    int status = sqlite3_declare_vtab(handle, "CREATE TABLE x(id INTEGER, packed HIDDEN)");
    if (status != SQLITE_OK) return status;
    *table = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
    if (!*table) return SQLITE_NOMEM;
    std::memset(*table, 0, sizeof(sqlite3_vtab));
    sqlite3_vtab_config(handle, SQLITE_VTAB_INNOCUOUS);
    return SQLITE_OK;
}

int idsDisconnect(sqlite3_vtab* table) {
    sqlite3_free(table);
    return SQLITE_OK;
}

// The list to read must be given: record_ids(x) means packed = x.
int idsBestIndex(sqlite3_vtab*, sqlite3_index_info* info) {
    for (int i = 0; i < info->nConstraint; ++i) {
        const auto& constraint = info->aConstraint[i];
        if (constraint.iColumn == 1 && constraint.op == SQLITE_INDEX_CONSTRAINT_EQ) {
            // Makes the planner look for another join order, one where the list is known before
            // this table is read.
            if (!constraint.usable) return SQLITE_CONSTRAINT;
            // Passes the list to idsFilter as argv[0]. `omit` spares SQLite its own check of
            // packed = x, which would fail, as idsColumn gives no value for that column.
            info->aConstraintUsage[i].argvIndex = 1;
            info->aConstraintUsage[i].omit = 1;
            info->estimatedCost = 10;
            info->estimatedRows = 100;
            return SQLITE_OK;
        }
    }
    return SQLITE_CONSTRAINT;
}

int idsOpen(sqlite3_vtab*, sqlite3_vtab_cursor** cursor) {
    *cursor = new (std::nothrow) IdCursor();
    return *cursor ? SQLITE_OK : SQLITE_NOMEM;
}

int idsClose(sqlite3_vtab_cursor* cursor) {
    // The base struct has no virtual destructor, so the delete must go through the derived type to
    // release the string.
    delete static_cast<IdCursor*>(cursor);
    return SQLITE_OK;
}

int idsFilter(sqlite3_vtab_cursor* base, int, const char*, int argc, sqlite3_value** argv) {
    auto* cursor = static_cast<IdCursor*>(base);
    // The reader views `packed`, so it goes before the string changes. A join may filter the same
    // cursor again for each outer row.
    cursor->reader.reset();
    cursor->packed.clear();
    cursor->row = 0;
    if (argc == 1 && sqlite3_value_type(argv[0]) == SQLITE_BLOB) {
        const void* bytes = sqlite3_value_blob(argv[0]);
        cursor->packed.assign(static_cast<const char*>(bytes), static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
        cursor->reader.emplace(cursor->packed);
    }
    return cursor->step();
}

int idsNext(sqlite3_vtab_cursor* cursor) { return static_cast<IdCursor*>(cursor)->step(); }

int idsEof(sqlite3_vtab_cursor* cursor) { return static_cast<IdCursor*>(cursor)->atEnd; }

int idsColumn(sqlite3_vtab_cursor* base, sqlite3_context* context, int column) {
    auto* cursor = static_cast<IdCursor*>(base);
    if (column == 0) sqlite3_result_int64(context, cursor->id);
    return SQLITE_OK;
}

int idsRowid(sqlite3_vtab_cursor* cursor, sqlite_int64* rowid) {
    *rowid = static_cast<IdCursor*>(cursor)->row;
    return SQLITE_OK;
}

// Without xCreate the table exists only under its own name, as a function of the list it reads.
sqlite3_module idListModule() {
    sqlite3_module module{};
    module.xConnect = idsConnect;
    module.xBestIndex = idsBestIndex;
    module.xDisconnect = idsDisconnect;
    module.xDestroy = idsDisconnect;
    module.xOpen = idsOpen;
    module.xClose = idsClose;
    module.xFilter = idsFilter;
    module.xNext = idsNext;
    module.xEof = idsEof;
    module.xColumn = idsColumn;
    module.xRowid = idsRowid;
    return module;
}

}  // namespace

std::string packIds(const std::int64_t* ids, std::size_t count) {
    std::string out;
    out.reserve(count * 5);
    for (std::size_t i = 0; i < count; ++i) {
        if (i == 0) {
            appendNumber(out, static_cast<std::uint64_t>(ids[0]));
            continue;
        }
        // Keys must strictly rise, or the unsigned step would wrap. A key 1000 ms on with sequence
        // 5 is written as 2001 and 5, three bytes in all; one within the same millisecond is
        // written as 1 and its sequence.
        auto milliseconds = static_cast<std::uint64_t>(timeOfKey(ids[i]) - timeOfKey(ids[i - 1]));
        auto sequence = static_cast<std::uint64_t>(ids[i] - firstKeyOf(timeOfKey(ids[i])));
        appendNumber(out, (milliseconds << 1) | (sequence != 0));
        if (sequence != 0) appendNumber(out, sequence);
    }
    return out;
}

bool unpackIdsInto(std::string_view packed, std::vector<std::int64_t>& ids) {
    // A key takes a byte at least: the keys are written in place, with no check of room for each.
    ids.resize(packed.size());
    if (ids.empty()) return true;
    IdReader reader(packed);
    std::int64_t* out = ids.data();
    while (reader.next(*out)) ++out;
    // After damage, the keys read before it stay in `ids`, so callers must go by the result.
    ids.resize(static_cast<std::size_t>(out - ids.data()));
    return !reader.damaged();
}

std::optional<std::vector<std::int64_t>> unpackIds(std::string_view packed) {
    std::vector<std::int64_t> ids;
    if (!unpackIdsInto(packed, ids)) return std::nullopt;
    return ids;
}

int registerIdLists(sqlite3* handle) {
    // Static, because SQLite keeps the pointer to the module and does not copy it.
    static const sqlite3_module module = idListModule();
    return sqlite3_create_module(handle, "record_ids", &module, nullptr);
}

}  // namespace local
