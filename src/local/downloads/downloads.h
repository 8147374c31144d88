#pragma once
// Data-download tasks: their rows, the background runner that writes each task's file (one JSON
// record a line, or CSV), and the time-limited links, signed by the server, that serve the files.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "local/storage/db.h"
#include "local/core/failure.h"
#include "local/search/search_query.h"
#include "local/storage/store.h"
#include "orla/sign.h"

namespace local {

// Records one task may export at most; a larger request is cut to this.
inline constexpr std::int64_t maxDownloadRecords = 1000000;
// The path under which download links are served.
inline constexpr std::string_view downloadLinkPath = "/downloads/";

// Tasks of one tenant that may be queued or running at once, unless told otherwise.
inline constexpr std::int64_t defaultMaxDownloads = 4;
// Bytes the task files may take together (part files included), unless told otherwise: 1 GiB.
inline constexpr std::int64_t defaultDownloadQuota = std::int64_t{1} << 30;
// How long a finished task's file is kept, unless told otherwise: a day.
inline constexpr std::chrono::seconds defaultFileLifetime{86400};

// Where task files go, how long links and files live, and how much the tasks may take.
struct DownloadOptions {
    std::filesystem::path directory;  // empty: a fresh temporary directory, removed when done
    std::chrono::seconds linkLifetime{3600};
    std::function<std::int64_t()> clock;  // seconds since 1970 for links and files; empty: the system clock
    std::int64_t maxTasksPerTenant = defaultMaxDownloads;  // queued and running at once
    std::int64_t quotaBytes = defaultDownloadQuota;  // the task folder's files together
    std::chrono::seconds fileLifetime = defaultFileLifetime;  // a finished file is removed this long after
    std::chrono::milliseconds sweepEvery{60000};  // how often the runner looks for files past their time
};

// One data-download task.
struct DownloadTask {
    std::int64_t id = 0;
    std::string code, unitCode;
    std::int64_t from = 0, to = 0;  // seconds
    std::string query, format;
    bool reverse = false;
    std::int64_t logLimit = 0;      // records asked for, after the cap
    std::int64_t arrival = 0;       // the records stored when it was made are the ones it exports
    std::string status;             // queued, running, finished or failed
    std::int64_t progress = 0;      // percent
    std::int64_t recordCount = 0;   // records written so far
    std::int64_t fileBytes = 0;
    std::string message;            // why it failed, or that its file expired
    std::int64_t createdAt = 0, finishedAt = 0;
    std::int64_t expiredAt = 0;     // when its finished file was removed; 0 while it is kept
};

// What a new task asks for.
struct NewDownload {
    std::string_view unitCode;
    std::int64_t from = 0, to = 0;
    std::string_view query;
    const QueryNode* parsedQuery = nullptr;
    std::string_view format;
    bool reverse = false;
    std::int64_t logLimit = 0;
};

// A task file opened for serving; it stays readable even if the task is deleted meanwhile.
struct DownloadFile {
    std::shared_ptr<std::FILE> file;
    std::uint64_t size = 0;
    std::string contentType;
    std::string fileName;
};

// A signed link and when it stops working.
struct DownloadLink {
    std::string url;
    std::int64_t expires = 0;
};

// The tasks and their runner; thread-safe.
class Downloads {
public:
    // Prepares the file directory, puts tasks a stop interrupted back in the queue and starts the
    // runner; error text when the directory cannot be made.
    static ravix::Expected<std::unique_ptr<Downloads>> open(Database& db, DownloadOptions options);
    // Stops the runner; a temporary file directory goes with it.
    ~Downloads();
    Downloads(const Downloads&) = delete;
    Downloads& operator=(const Downloads&) = delete;

    // Stops the runner; a task in progress goes back to the queue and resumes at the next start.
    void stop();

    // Records a task and wakes the runner; refused when the unit or the query is not usable.
    Result<DownloadTask> create(Scope scope, const NewDownload& request);
    // The task with this code.
    Result<DownloadTask> task(Scope scope, std::string_view code);
    // A unit's tasks, oldest first.
    Result<Listing<DownloadTask>> list(Scope scope, std::string_view unitCode, PageRequest page);
    // Deletes a task and its file; a task being written stops.
    Result<DownloadTask> remove(Scope scope, std::string_view code);
    // A link to a finished task's file, under `origin` ("http://HOST:PORT").
    Result<DownloadLink> link(Scope scope, std::string_view code, std::string_view origin);
    // Opens the file a link names, once the signature and expiry of its decoded query are checked.
    Result<DownloadFile> openLink(std::string_view path, const orla::QueryPairs& query);
    // Removes task files whose task is gone (after a unit was deleted with its tasks); files that
    // ravix-local did not make are never touched.
    void removeOrphanFiles();

    // The folder of the task files, which ravix-local owns inside the download directory.
    const std::filesystem::path& directory() const { return files_; }

private:
    Downloads(Database& db, DownloadOptions options, bool ownsDirectory);
    // How writing a task's pages ended, and the records written.
    struct Pages {
        enum class End { Written, Stopped, Gone, Failed };
        End end = End::Written;
        std::int64_t written = 0;
        std::string message;  // why it failed
    };

    void runQueue();
    // Removes the files of finished tasks kept longer than the file lifetime; each task stays,
    // finished, and says when its file went. The runner does this every `sweepEvery`.
    void removeExpiredFiles();
    // Runs one task: its pages into the part file, then the file in place.
    void perform(const DownloadTask& task);
    // Writes the matching records page by page, saving the progress after each page; a page that
    // would take the task files past the quota ends it, unwritten.
    Pages writePages(const DownloadTask& task, const QueryNode* query, std::ostream& out);
    // The next queued task, marked running; none when the queue is empty.
    Result<std::optional<DownloadTask>> claimNext();
    // Turns the part file into the task's file (CSV or JSON lines) and marks the task finished.
    void finish(const DownloadTask& task, std::int64_t written);
    // Marks the task failed and drops its part file.
    void fail(const DownloadTask& task, const std::string& message);
    // Runs one change of a task's row; false when the row is gone (the task was deleted).
    bool updateTask(std::string_view sql, std::initializer_list<SqlValue> values);
    std::int64_t now() const;
    // The last second a finished task's file is kept.
    std::int64_t keptUntil(const DownloadTask& task) const;
    // Bytes of the task files in the folder, but those of the task with code `except`.
    std::int64_t bytesOfFiles(std::string_view except = {}) const;
    // The quota as refusals name it: the flag and its bytes.
    std::string quotaText() const;
    // Why a task failed whose file would take the task files past the quota.
    std::string fileTooLarge() const;
    std::filesystem::path fileOf(const DownloadTask& task) const;
    std::filesystem::path partOf(std::string_view code) const;
    bool stopping();
    // True unless the database says for sure that no task has this code.
    bool knowsTask(const std::string& code);
    // Moves task files that an earlier version left in the download directory into the task folder.
    void adoptEarlierFiles();

    Database& db_;
    Store store_;
    DownloadOptions options_;
    std::filesystem::path files_;  // the task folder
    bool ownsDirectory_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::uint64_t created_ = 0;  // tasks created, so the runner knows a wake-up is not spurious
    std::thread runner_;
};

}  // namespace local
