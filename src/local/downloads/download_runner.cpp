// The runner of download tasks: it claims the queued tasks one at a time and writes each one's
// file, its matching records page by page as JSON lines, rewritten as CSV when asked.

#include <algorithm>
#include <fstream>
#include <unordered_set>

#include "local/downloads/downloads.h"
#include "local/downloads/task_rows.h"
#include "local/records/record.h"
#include "local/search/search.h"
#include "local/storage/unit_lookups.h"

namespace local {

namespace fs = std::filesystem;

namespace {

// Records read per page while a task runs; its progress is saved after each page.
constexpr std::int64_t pageRecords = 1000;

// A task's failure message is shown to clients, so it names no path on the server.
constexpr std::string_view taskFileUnwritable = "cannot write the task file";

// A CSV cell: quoted when it holds a comma, a quote or a line break, inner quotes doubled.
std::string csvCell(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    return out + "\"";
}

// A member as a CSV cell: a text as it is, absent or null empty, anything else as compact JSON.
std::string csvValue(const nlohmann::ordered_json* value) {
    if (!value || value->is_null()) return "";
    if (value->is_string()) return csvCell(value->get_ref<const std::string&>());
    return csvCell(value->dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Rewrites a file of JSON lines as CSV: one column per member name, in the order names first occur.
// A CSV that would pass `maxBytes` stops there with `tooLarge`.
ravix::Status writeCsv(const fs::path& lines, const fs::path& csv, std::int64_t maxBytes, const std::string& tooLarge) {
    std::vector<std::string> columns;
    std::unordered_set<std::string> known;
    std::string line;
    {
        std::ifstream in(lines, std::ios::binary);
        while (std::getline(in, line)) {
            auto record = nlohmann::ordered_json::parse(line, nullptr, false);
            for (const auto& [name, value] : record.items()) {
                if (known.insert(name).second) columns.push_back(name);
            }
        }
        if (in.bad()) return "cannot read " + lines.string();
    }
    std::ifstream in(lines, std::ios::binary);
    std::ofstream out(csv, std::ios::binary | std::ios::trunc);
    std::int64_t written = 0;
    auto put = [&](const std::string& row) {
        written += static_cast<std::int64_t>(row.size()) + 2;
        if (written > maxBytes) return false;
        out << row << "\r\n";
        return true;
    };
    std::string row;
    for (const auto& column : columns) {
        if (!row.empty()) row.push_back(',');
        row += csvCell(column);
    }
    if (!put(row)) return tooLarge;
    while (std::getline(in, line)) {
        auto record = nlohmann::ordered_json::parse(line, nullptr, false);
        row.clear();
        for (std::size_t i = 0; i < columns.size(); ++i) {
            auto it = record.find(columns[i]);
            if (i > 0) row.push_back(',');
            row += csvValue(it == record.end() ? nullptr : &*it);
        }
        if (!put(row)) return tooLarge;
    }
    out.close();
    if (in.bad() || !out) return std::string(taskFileUnwritable);
    return {};
}

// How far a task has come, in percent below 100: the larger of the records written against those
// asked for and the time covered against its time range.
std::int64_t progressOf(const DownloadTask& task, std::int64_t written, std::int64_t lastKey) {
    double byCount = static_cast<double>(written) / static_cast<double>(task.logLimit);
    double spanMs = static_cast<double>(task.to - task.from) * 1000;
    double reachedMs = static_cast<double>(timeOfKey(lastKey));
    double covered = task.reverse ? static_cast<double>(task.to) * 1000 - reachedMs
                                  : reachedMs - static_cast<double>(task.from) * 1000;
    double fraction = std::max(byCount, spanMs > 0 ? covered / spanMs : 0.0);
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(fraction * 100), 0, 99);
}

// Stops a task's reads at once when the runner is told to stop.
class StopWhen : public Interruption {
public:
    explicit StopWhen(std::function<bool()> stop) : stop_(std::move(stop)) {}
    ravix::Expected<void, Failure> check() override {
        if (!stop_()) return {};
        return busy("ServerStopping", "the server is stopping");
    }

private:
    std::function<bool()> stop_;
};

}  // namespace

void Downloads::runQueue() {
    // Files past their lifetime go at start and then every sweepEvery, between tasks.
    auto nextSweep = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        std::uint64_t seen = created_;
        lock.unlock();
        if (std::chrono::steady_clock::now() >= nextSweep) {
            removeExpiredFiles();
            nextSweep = std::chrono::steady_clock::now() + options_.sweepEvery;
        }
        auto claimed = claimNext();
        bool worked = claimed && *claimed;
        if (worked) perform(**claimed);
        lock.lock();
        if (!worked) wake_.wait_until(lock, nextSweep, [&] { return stopping_ || created_ != seen; });
    }
}

Result<std::optional<DownloadTask>> Downloads::claimNext() {
    return db_.write([](Connection& c) -> Result<std::optional<DownloadTask>> {
        std::optional<std::string> code;
        if (auto ran = c.run("SELECT code FROM download_tasks WHERE status = 'queued' ORDER BY id LIMIT 1", {},
                             [&](const Row& row) { code = row.text(0); }); !ran) {
            return storageFailure(ran.error());
        }
        if (!code) return std::optional<DownloadTask>();
        if (auto ran = c.run("UPDATE download_tasks SET status = 'running' WHERE code = ?1", {*code}); !ran) {
            return storageFailure(ran.error());
        }
        auto task = taskAnywhere(c, *code);
        if (!task) return std::move(task.error());
        return std::optional<DownloadTask>(std::move(*task));
    });
}

bool Downloads::updateTask(std::string_view sql, std::initializer_list<SqlValue> values) {
    auto changed = db_.write([&](Connection& c) -> Result<bool> {
        if (auto ran = c.run(sql, values); !ran) return storageFailure(ran.error());
        return c.changes() > 0;
    });
    return changed && *changed;
}

void Downloads::fail(const DownloadTask& task, const std::string& message) {
    std::error_code ignored;
    fs::remove(partOf(task.code), ignored);
    updateTask("UPDATE download_tasks SET status = 'failed', message = ?2, finished_at = ?3 WHERE code = ?1",
               {task.code, message, now()});
}

Downloads::Pages Downloads::writePages(const DownloadTask& task, const QueryNode* query, std::ostream& out) {
    LogSearch search{task.from, task.to, query, task.reverse, 0, task.arrival, std::nullopt};
    StopWhen stopWatch([this] { return stopping(); });
    Pages pages;
    // The other task files only shrink while this one runs (one task runs at a time): they are
    // counted again only when a page seems not to fit.
    std::int64_t others = bytesOfFiles(task.code), bytes = 0;
    std::string text;
    for (;;) {
        if (stopping()) return {Pages::End::Stopped, pages.written, {}};
        search.limit = std::min(pageRecords, task.logLimit - pages.written);
        auto page = db_.read(
            [&](Connection& c) -> Result<LogPage> {
                auto unit = findUnitAnywhere(c, task.unitCode);
                if (!unit) return std::move(unit.error());
                return searchRecords(c, *unit, search);
            },
            &stopWatch);
        if (!page && stopping()) return {Pages::End::Stopped, pages.written, {}};
        // The unit went, and its tasks with it.
        if (!page && page.error().kind == FailureKind::NotFound) return {Pages::End::Gone, pages.written, {}};
        if (!page) return {Pages::End::Failed, pages.written, page.error().message};
        text.clear();
        for (const auto& record : page->records) text.append(record).push_back('\n');
        bytes += static_cast<std::int64_t>(text.size());
        if (others + bytes > options_.quotaBytes) {
            others = bytesOfFiles(task.code);  // files deleted meanwhile make room
            if (others + bytes > options_.quotaBytes) return {Pages::End::Failed, pages.written, fileTooLarge()};
        }
        out << text;
        pages.written += static_cast<std::int64_t>(page->records.size());
        if (!page->lastKey || pages.written >= task.logLimit) return pages;
        search.afterKey = page->lastKey;
        // Saving the progress also asks whether the task still exists: a deleted task stops.
        if (!updateTask("UPDATE download_tasks SET record_count = ?2, progress = ?3 WHERE code = ?1",
                        {task.code, pages.written, progressOf(task, pages.written, *page->lastKey)})) {
            return {Pages::End::Gone, pages.written, {}};
        }
    }
}

void Downloads::finish(const DownloadTask& task, std::int64_t written) {
    const fs::path part = partOf(task.code);
    const fs::path file = fileOf(task);
    std::error_code ignored;
    if (task.format == "csv") {
        // The part file stays until the CSV is whole, so both count against the quota.
        std::int64_t room = options_.quotaBytes - bytesOfFiles(task.code) -
                            static_cast<std::int64_t>(fs::file_size(part, ignored));
        if (auto done = writeCsv(part, file, room, fileTooLarge()); !done) {
            fs::remove(file, ignored);
            return fail(task, done.error());
        }
        fs::remove(part, ignored);
    } else {
        std::error_code renamed;
        fs::rename(part, file, renamed);
        if (renamed) return fail(task, std::string(taskFileUnwritable) + ": " + renamed.message());
    }
    auto bytes = static_cast<std::int64_t>(fs::file_size(file, ignored));
    if (!updateTask("UPDATE download_tasks SET status = 'finished', progress = 100, record_count = ?2,"
                    " file_bytes = ?3, finished_at = ?4 WHERE code = ?1",
                    {task.code, written, bytes, now()})) {
        fs::remove(file, ignored);  // deleted meanwhile
    }
}

void Downloads::perform(const DownloadTask& task) {
    const fs::path part = partOf(task.code);
    auto query = parseQueryParameter(task.query);
    if (!query) return fail(task, query.error().message);
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) return fail(task, std::string(taskFileUnwritable));
    auto pages = writePages(task, *query ? &**query : nullptr, out);
    out.close();
    std::error_code ignored;
    switch (pages.end) {
        case Pages::End::Written:
            if (!out) return fail(task, std::string(taskFileUnwritable));
            return finish(task, pages.written);
        case Pages::End::Stopped:
            // Back to the queue: it runs again from the start at the next start of the server.
            fs::remove(part, ignored);
            updateTask("UPDATE download_tasks SET status = 'queued', progress = 0, record_count = 0 WHERE code = ?1",
                       {task.code});
            return;
        case Pages::End::Gone:
            fs::remove(part, ignored);
            return;
        case Pages::End::Failed:
            return fail(task, pages.message);
    }
}

}  // namespace local
