/*
 * Asks the database two things over its read path: whether it answers at all, and three figures
 * about its contents. One query fills all the gauges from a single row; for a database on disk the
 * byte figure is then replaced by the sizes of its files.
 */
#include "local/storage/store_gauges.h"

#include <filesystem>
#include <system_error>

namespace local {

namespace {

// The bytes of a file, 0 when it is not there (a write-ahead log after a checkpoint that removed it).
std::int64_t fileBytes(const std::filesystem::path& path) {
    std::error_code error;
    // The overload taking an error code does not throw. Its size is meaningless on an error, so
    // any failure, not just a missing file, counts as 0.
    auto size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

}  // namespace

Result<void> databaseAnswers(Database& db) {
    return db.read([](Connection& c) -> Result<void> {
        if (auto ran = c.run("SELECT count(*) FROM sqlite_schema"); !ran) return storageFailure(ran.error());
        return {};
    });
}

Result<StoreGauges> storeGauges(Database& db) {
    auto read = db.read([](Connection& c) -> Result<StoreGauges> {
        StoreGauges gauges;
        auto ran = c.run("SELECT (SELECT coalesce(sum(record_count), 0) FROM units),"
                         " (SELECT count(*) FROM background_work),"
                         " (SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size())",
                         {}, [&](const Row& row) {
                             gauges.records = row.integer(0);
                             gauges.pendingWork = row.integer(1);
                             gauges.databaseBytes = row.integer(2);
                         });
        if (!ran) return storageFailure(ran.error());
        return gauges;
    });
    // A database in memory has no files to measure and keeps the page figure from the query.
    if (read && !db.inMemory()) {
        read->databaseBytes = fileBytes(db.path()) + fileBytes(db.path() + "-wal");
    }
    return read;
}

}  // namespace local
