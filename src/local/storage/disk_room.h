#pragma once
// The room left for stored data, and the floor below which nothing more is added. Below the floor
// reads, deletes and the console keep working: a delete needs a little room itself (SQLite writes
// it to the write-ahead log first), and the floor keeps that room free. Pages that SQLite freed
// inside the database file count as room, since new records take them first: a delete therefore
// makes room at once, though the file does not shrink.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "local/core/failure.h"
#include "local/storage/db.h"

namespace local {

// Free space below which additions are refused, by default.
inline constexpr std::uint64_t defaultMinFreeBytes = 256ull * 1024 * 1024;

class DiskRoom {
public:
    // Watches the file system of `db` (none for a database in memory) and of every folder in
    // `alsoWatched` (the download files), with `minFreeBytes` as the floor; 0 turns the check off.
    DiskRoom(Database& db, std::uint64_t minFreeBytes, std::vector<std::filesystem::path> alsoWatched = {});

    // The refusal of an addition while any watched file system has less room than the floor.
    ravix::Expected<void, Failure> checkRoomToAdd();
    // True while every watched file system has at least the floor free.
    bool allowsAdding() { return checkRoomToAdd().ok(); }
    // The floor.
    std::uint64_t minFreeBytes() const { return minFreeBytes_; }

private:
    // The bytes free on the file system of `path` for this process; nullopt when it cannot be told.
    static std::optional<std::uint64_t> freeBytesAt(const std::filesystem::path& path);
    // The bytes of the database file's free pages, which new data reuses.
    std::uint64_t reusableBytes();

    Database& db_;
    std::uint64_t minFreeBytes_;
    std::vector<std::filesystem::path> watched_;  // the database's folder first, when it has one
};

// "256 MiB", "1.5 GiB", "512 B": a size for a message.
std::string describeBytes(std::uint64_t bytes);

}  // namespace local
