/*
 * Refuses additions while a watched file system has less free space than the floor. Each check
 * measures afresh with statvfs and keeps nothing between calls, so freed room counts at the next
 * addition. For a database file that falls short, its own free pages are added, read through
 * Database::read. The Database is held by reference and must outlive this object.
 */
#include "local/storage/disk_room.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdio>

namespace local {

DiskRoom::DiskRoom(Database& db, std::uint64_t minFreeBytes, std::vector<std::filesystem::path> alsoWatched)
    : db_(db), minFreeBytes_(minFreeBytes) {
    if (!db.inMemory()) {
        // Made absolute first because a bare file name has no parent folder: "data.db" opened in
        // /srv is watched as /srv. checkRoomToAdd relies on this entry being first.
        auto folder = std::filesystem::absolute(db.path()).parent_path();
        watched_.push_back(folder);
    }
    for (auto& path : alsoWatched) watched_.push_back(std::move(path));
}

std::optional<std::uint64_t> DiskRoom::freeBytesAt(const std::filesystem::path& path) {
    struct statvfs info {};
    if (statvfs(path.c_str(), &info) != 0) return std::nullopt;
    // Widened to 64 bits before multiplying, so the product does not overflow where the block
    // count is a narrower type. 1000 blocks of 4096 bytes give 4096000.
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

std::uint64_t DiskRoom::reusableBytes() {
    std::int64_t pages = 0, pageSize = 0;
    auto read = db_.read([&](Connection& c) -> Result<bool> {
        if (auto ran = c.run("PRAGMA freelist_count", {}, [&](const Row& row) { pages = row.integer(0); }); !ran) {
            return storageFailure(ran.error());
        }
        if (auto ran = c.run("PRAGMA page_size", {}, [&](const Row& row) { pageSize = row.integer(0); }); !ran) {
            return storageFailure(ran.error());
        }
        return true;
    });
    // Counting nothing when the read fails can only make the check stricter.
    if (!read) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

namespace {

// The device of the file system holding `path`; nullopt when it cannot be told.
std::optional<dev_t> deviceOf(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return info.st_dev;
}

}  // namespace

ravix::Expected<void, Failure> DiskRoom::checkRoomToAdd() {
    if (minFreeBytes_ == 0) return {};
    // Stays empty for a database in memory or a device that cannot be told. The loop tests it
    // before comparing, since two empty values are equal and would skip a folder nobody had
    // checked.
    const auto databaseDevice = db_.inMemory() ? std::nullopt : deviceOf(watched_.front());
    for (std::size_t i = 0; i < watched_.size(); ++i) {
        // A folder on the database's file system is told by the database's check, which also counts
        // the pages the database will reuse.
        if (i > 0 && databaseDevice && deviceOf(watched_[i]) == databaseDevice) continue;
        auto free = freeBytesAt(watched_[i]);
        // A file system that cannot be asked is not refused on a guess: writing tells soon enough.
        if (!free) continue;
        std::uint64_t room = *free;
        // The free pages cost a read of the database, so they are asked for only when the disk
        // alone falls short. With a floor of 256 MiB, 200 MiB free and 80 MiB of free pages make
        // 280 and pass; 40 MiB of pages make 240, which is refused.
        if (i == 0 && !db_.inMemory() && room < minFreeBytes_) room += reusableBytes();
        if (room >= minFreeBytes_) continue;
        return noSpace("InsufficientStorage",
                       "the disk holding " + std::string(i == 0 && !db_.inMemory() ? "the database" : "the download files") +
                           " has " + describeBytes(room) + " free, less than the " + describeBytes(minFreeBytes_) +
                           " kept for reads and deletes (--min-free-space); nothing is added until a delete or"
                           " the operator frees room",
                       diskFullRetrySeconds);
    }
    return {};
}

std::string describeBytes(std::uint64_t bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Stops at the last unit, so larger sizes stay in TiB. 268435456 is divided twice and gives
    // "256 MiB".
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    // Whole values print without a decimal, others with one: 1536 gives "1.5 KiB".
    if (unit == 0 || value == static_cast<double>(static_cast<std::uint64_t>(value))) {
        std::snprintf(text, sizeof text, "%llu %s", static_cast<unsigned long long>(value), units[unit]);
    } else {
        std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    }
    return text;
}

}  // namespace local
