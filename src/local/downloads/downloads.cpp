// The life of Downloads: its folder of task files, made, kept clean of files no task owns, and
// removed with it when it was a temporary one; the runner started and stopped.

#include "local/downloads/downloads.h"

#include <sys/stat.h>

#include <cstdlib>

#include "local/downloads/task_rows.h"
#include "local/records/record.h"

namespace local {

namespace fs = std::filesystem;

namespace {

// The folder, inside the download directory, that holds task files and nothing else. The download
// directory itself may hold anything (even the database): only this folder is ever cleaned.
constexpr const char* taskFolder = "ravix-local-tasks";

// True for the name of a task file: "task-", 12 lower-case hexadecimal digits, and the ending of
// a JSON, CSV or part file. Nothing else is ever moved or removed.
bool isTaskFileName(std::string_view name) {
    constexpr std::string_view prefix = "task-";
    constexpr std::size_t digits = 12;
    if (name.substr(0, prefix.size()) != prefix || name.size() < prefix.size() + digits) return false;
    for (char c : name.substr(prefix.size(), digits)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    auto ending = name.substr(prefix.size() + digits);
    return ending == ".json" || ending == ".csv" || ending == ".part";
}

std::string taskCodeOf(std::string_view fileName) { return std::string(fileName.substr(0, fileName.find('.'))); }

std::int64_t systemSeconds() { return nowSeconds(); }

}  // namespace

ravix::Expected<std::unique_ptr<Downloads>> Downloads::open(Database& db, DownloadOptions options) {
    bool ownsDirectory = options.directory.empty();
    std::error_code error;
    if (ownsDirectory) {
        std::string pattern = (fs::temp_directory_path(error) / "ravix-local-downloads-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return "cannot make a temporary directory for download files";
        options.directory = pattern;
    } else if (!fs::is_directory(options.directory, error)) {
        fs::create_directories(options.directory, error);
        if (error) return "cannot make the download directory " + options.directory.string() + ": " + error.message();
        // Task files hold log records: only the owner may look.
        ::chmod(options.directory.c_str(), 0700);
    }
    const fs::path files = options.directory / taskFolder;
    if (!fs::is_directory(files, error)) {
        fs::create_directory(files, error);
        if (error) return "cannot make the folder " + files.string() + " for download files: " + error.message();
        ::chmod(files.c_str(), 0700);
    }
    std::unique_ptr<Downloads> downloads(new Downloads(db, std::move(options), ownsDirectory));
    downloads->adoptEarlierFiles();
    auto requeued = db.write([](Connection& c) -> Result<bool> {
        if (auto ran = c.run("UPDATE download_tasks SET status = 'queued', progress = 0, record_count = 0"
                             " WHERE status = 'running'"); !ran) {
            return storageFailure(ran.error());
        }
        return true;
    });
    if (!requeued) return "cannot read the download tasks: " + requeued.error().message;
    downloads->removeOrphanFiles();
    downloads->runner_ = std::thread([raw = downloads.get()] { raw->runQueue(); });
    return downloads;
}

Downloads::Downloads(Database& db, DownloadOptions options, bool ownsDirectory)
    : db_(db), store_(db), options_(std::move(options)), files_(options_.directory / taskFolder),
      ownsDirectory_(ownsDirectory) {}

Downloads::~Downloads() {
    stop();
    if (ownsDirectory_) {
        std::error_code ignored;
        fs::remove_all(options_.directory, ignored);
    }
}

void Downloads::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (runner_.joinable()) runner_.join();
}

bool Downloads::stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
}

std::int64_t Downloads::now() const { return options_.clock ? options_.clock() : systemSeconds(); }

fs::path Downloads::fileOf(const DownloadTask& task) const {
    return files_ / (task.code + "." + task.format);
}

fs::path Downloads::partOf(std::string_view code) const { return files_ / (std::string(code) + ".part"); }

bool Downloads::knowsTask(const std::string& code) {
    auto known = db_.read([&](Connection& c) { return taskAnywhere(c, code); });
    return known || known.error().kind != FailureKind::NotFound;
}

void Downloads::removeOrphanFiles() {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(files_, error)) {
        std::string name = entry.path().filename().string();
        if (!isTaskFileName(name) || knowsTask(taskCodeOf(name))) continue;
        std::error_code ignored;
        fs::remove(entry.path(), ignored);
    }
}

std::int64_t Downloads::keptUntil(const DownloadTask& task) const {
    return task.finishedAt + options_.fileLifetime.count();
}

std::int64_t Downloads::bytesOfFiles(std::string_view except) const {
    std::int64_t bytes = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(files_, error)) {
        std::string name = entry.path().filename().string();
        if (!isTaskFileName(name) || (!except.empty() && taskCodeOf(name) == except)) continue;
        std::error_code unreadable;
        auto size = entry.file_size(unreadable);
        if (!unreadable) bytes += static_cast<std::int64_t>(size);
    }
    return bytes;
}

std::string Downloads::quotaText() const {
    return "--download-quota (" + std::to_string(options_.quotaBytes) + " bytes)";
}

std::string Downloads::fileTooLarge() const {
    return "the task's file would take the download files past " + quotaText() +
           ", which they all share; ask for fewer records, or delete finished tasks";
}

void Downloads::removeExpiredFiles() {
    const std::int64_t cutoff = now() - options_.fileLifetime.count();
    auto due = db_.read([&](Connection& c) { return tasksFinishedBefore(c, cutoff); });
    if (!due) return;  // the next sweep tries again
    for (const auto& task : *due) {
        // The file goes first: a stop in between leaves a task the next sweep marks, never a file
        // that no sweep would look for again.
        std::error_code ignored;
        fs::remove(fileOf(task), ignored);
        const std::int64_t at = now();
        updateTask("UPDATE download_tasks SET expired_at = ?2, message = ?3 WHERE code = ?1",
                   {task.code, at,
                    "the file expired at " + isoTime(keptUntil(task)) + " and was removed (--file-lifetime keeps"
                    " finished files " + std::to_string(options_.fileLifetime.count()) + " seconds)"});
    }
}

void Downloads::adoptEarlierFiles() {
    // Task files used to lie in the download directory itself; those of known tasks move into the
    // task folder, and every other file there stays where it is, untouched.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(options_.directory, error)) {
        std::string name = entry.path().filename().string();
        if (!isTaskFileName(name) || !entry.is_regular_file(error) || !knowsTask(taskCodeOf(name))) continue;
        std::error_code ignored;
        fs::rename(entry.path(), files_ / name, ignored);
    }
}

}  // namespace local
