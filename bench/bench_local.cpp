// ravix-local under load. First stores the records as `--load` does, from a file in one
// transaction into a database of their own (RAVIX_BENCH_LOAD_ONLY=1 stops there, for profiling).
// Then ingests them into one log unit (batches of 10000 lines, one transaction each, as the putLogs
// path does) and times the first page of a search of each kind (median and worst of 5) and a paged
// time-range scan over them, and sums each search up as the console's summary does; searches and
// summaries over the first day and over every record of the unit. Usage:
// ravix_local_bench [RECORDS[,RECORDS...]] [DATABASE-DIRECTORY [reuse]] (one million records by
// default; several sizes run one after another, each in a folder of the directory named by its
// size, and their figures are printed side by side at the end; a directory given is kept afterwards;
// with "reuse", a database an earlier run kept there with the same RECORDS is searched again without
// loading anything anew).
// Writes while reading, which deletes the unit, comes last and only when no directory is given.
// RAVIX_BENCH_QUERY=TEXT runs only the searches and summaries of the query TEXT (one of the cases);
// RAVIX_BENCH_PART=pages or =summaries only the first pages or only the summaries, and no scan.
// RAVIX_BENCH_WRITES_ONLY=1 runs only that row, on the database kept in the directory too (which it
// then changes: copy it first to keep it); =delete runs only its delete.

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "memory_peaks.h"
#include "local/core/heap_policy.h"
#include "local/search/search.h"
#include "local/search/search_facets.h"
#include "local/storage/background_work.h"
#include "local/storage/db.h"
#include "local/storage/store.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t startTime = 1714521600;  // 2024-05-01T00:00:00Z
constexpr std::size_t batchRecords = 10000;
const local::Scope scope{"bench", "local-1"};

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Processor time this thread has used, in milliseconds.
double threadMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Page faults of the calling thread so far. On a virtual machine each one is costly, and unlike wall
// time their number stays the same however busy the machine is.
long threadMinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "ravix_local_bench: %s\n", message.c_str());
    std::exit(1);
}

template <class T>
T need(local::Result<T> result, const char* what) {
    if (!result) die(std::string(what) + ": " + result.error().message);
    return std::move(*result);
}

// Small access-log records over one day: the time rises by 86 ms a record (a million records span
// a day), ten in a hundred are errors, one in a thousand says "deadlock".
class RecordMaker {
public:
    std::string next(std::int64_t index) {
        static const char* const paths[] = {"/api/users", "/api/orders", "/api/cart", "/health", "/static/app.js",
                                            "/api/search", "/login", "/logout", "/api/items", "/metrics"};
        static const char* const methods[] = {"GET", "GET", "GET", "POST", "PUT", "DELETE"};
        static const int statuses[] = {200, 200, 200, 200, 201, 204, 304, 404, 500, 503};
        std::uint32_t draw = random_();
        int status = statuses[draw % 10];
        const char* level = status >= 500 ? "error" : status >= 400 ? "warn" : "info";
        const char* path = paths[(draw >> 4) % 10];
        const char* method = methods[(draw >> 8) % 6];
        int latency = static_cast<int>((draw >> 12) % 1000);
        std::int64_t ms = (startTime * 1000) + index * 86;
        std::string message = std::string(method) + " " + path + " " + std::to_string(status) + " in " +
                              std::to_string(latency) + " ms";
        if ((draw >> 22) % 1000 == 0) message += " deadlock detected";
        char time[32];
        std::snprintf(time, sizeof time, "%lld.%03lld", static_cast<long long>(ms / 1000),
                      static_cast<long long>(ms % 1000));
        return std::string(R"({"time":)") + time + R"(,"level":")" + level + R"(","status":)" +
               std::to_string(status) + R"(,"path":")" + path + R"(","latency":)" + std::to_string(latency) +
               R"(,"msg":")" + message + R"("})";
    }

private:
    std::mt19937 random_{20240501};
};

struct Timing {
    double median = 0, worst = 0;
    std::size_t found = 0;
};

// Runs `search` `rounds` times; the median and worst wall time, and what the last run found.
Timing timeIt(int rounds, const std::function<std::size_t()>& search) {
    std::vector<double> times;
    Timing timing;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        timing.found = search();
        times.push_back(millisecondsSince(start));
    }
    std::sort(times.begin(), times.end());
    timing.median = times[times.size() / 2];
    timing.worst = times.back();
    return timing;
}

// The largest resident set the process has had so far, in MiB.
double peakResidentMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024;
}

// What `--load` does: the same records written to a file, then stored from it in one transaction
// into a unit of a database of their own (removed afterwards, so that the sizes below stay those
// of the batched ingestion).
void loadFromFile(const std::filesystem::path& directory, std::int64_t records, MemoryPeaks& peaks) {
    const auto file = directory / "records.ndjson";
    {
        std::ofstream out(file, std::ios::binary);
        RecordMaker maker;
        for (std::int64_t i = 0; i < records; ++i) out << maker.next(i) << '\n';
        if (!out) die("cannot write " + file.string());
    }
    const auto databasePath = directory / "load.db";
    {
        auto opened = local::Database::open(databasePath.string());
        if (!opened) die(opened.error());
        local::Store store(**opened);
        auto project = need(store.createProject(scope, "bench", ""), "project");
        auto unit = need(store.createUnit(scope, project.code, "access", 30, "", local::Json::object()), "unit");
        need(store.createIndex(scope, project.code, unit.code, true,
                               {{"status", "double"}, {"latency", "double"}, {"path", "text"}, {"level", "text"}}),
             "index");
        auto start = Clock::now();
        peaks.restart();
        auto stored = need(store.loadRecordFile(unit.code, file.string()), "load");
        if (auto done = (*opened)->close(); !done) die(done.error());
        const double seconds = millisecondsSince(start) / 1000;
        const auto databaseBytes = std::filesystem::file_size(databasePath);
        const auto fileBytes = std::filesystem::file_size(file);
        std::printf("loaded %lld records from a file (as --load does) in %.2f s: %.0f records/s; database %.1f MB "
                    "(%.2fx the file); peak anonymous memory %.0f MiB, file pages mapped %.0f MiB\n",
                    static_cast<long long>(stored), seconds, stored / seconds, databaseBytes / 1e6,
                    static_cast<double>(databaseBytes) / static_cast<double>(fileBytes), peaks.anonMiB(),
                    peaks.fileMiB());
    }
    std::filesystem::remove(file);
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(databasePath.string() + suffix);
}

// The unit of records an earlier run kept in `store`; exits when there is none.
local::Unit keptUnit(local::Store& store) {
    auto project = need(store.projectByName(scope, "bench"), "kept project");
    auto units = need(store.listUnits(scope, project.code, "access", {}), "kept unit");
    if (units.items.empty()) die("the kept database has no unit of records");
    return units.items.front();
}

// Writes while reading: the latency of the quick requests of other clients (a create, a count and
// a one-record search on another unit) while long writes run: adding a text field to the index of
// the big unit, deleting it, and four clients storing batches of 10000 records at once. Each long
// write is timed to its end (its work in the background included); the probes run one after
// another, 50 ms apart, in a thread of their own, as long as it lasts.
void writeWhileReading(local::Database& db, local::Store& store, const local::Unit& big, bool deleteOnly) {
    const std::string& projectCode = big.projectCode;
    local::BackgroundWork background(db);
    auto other = need(store.createUnit(scope, projectCode, "other", 30, "", local::Json::object()), "other unit");
    RecordMaker maker;
    std::string few;
    for (int i = 0; i < 100; ++i) few += maker.next(i) + "\n";
    need(store.ingest(scope, other.code, few), "other records");
    auto workLeft = [&] { return !need(store.pendingWork(scope), "work").empty(); };

    struct Probe {
        const char* name;
        std::vector<double> times;
    };
    std::vector<Probe> probes = {{"create", {}}, {"count", {}}, {"one-record search", {}}};
    int created = 0;
    auto probeOnce = [&] {
        auto timed = [&](Probe& probe, const std::function<void()>& request) {
            auto start = Clock::now();
            request();
            probe.times.push_back(millisecondsSince(start));
        };
        timed(probes[0], [&] {
            need(store.createUnit(scope, projectCode, "probe-" + std::to_string(created++), 30, "",
                                  local::Json::object()),
                 "create");
        });
        timed(probes[1], [&] { need(store.listUnits(scope, projectCode, "", {1, 1}), "count"); });
        timed(probes[2], [&] {
            local::LogSearch one{startTime, startTime + 86401, nullptr, true, 1, std::nullopt, std::nullopt};
            need(local::LogSearcher(db).search(scope, projectCode, other.code, one), "search");
        });
    };
    // Runs `write` in a thread and probes until it has returned and its background work is done.
    auto probeWhile = [&](const char* name, const std::function<void()>& write) {
        for (auto& probe : probes) probe.times.clear();
        std::atomic<bool> returned{false};
        double answeredMs = 0;
        auto start = Clock::now();
        std::thread writer([&] {
            write();
            answeredMs = millisecondsSince(start);
            returned = true;
        });
        do {
            probeOnce();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (!returned || workLeft());
        writer.join();
        std::printf("while %s (answered in %.0f ms, done in %.1f s):\n", name, answeredMs,
                    millisecondsSince(start) / 1000);
        for (auto& probe : probes) {
            std::sort(probe.times.begin(), probe.times.end());
            std::printf("  %-20s %4zu requests: median %7.2f ms, worst %7.2f ms\n", probe.name, probe.times.size(),
                        probe.times[probe.times.size() / 2], probe.times.back());
        }
    };
    std::printf("%s\n", "writes while reading (latency of other clients' requests)");
    if (!deleteOnly) probeWhile("four clients store 5 batches of 10000 records each", [&] {
        auto scratch = need(store.createUnit(scope, projectCode, "scratch", 30, "", local::Json::object()), "unit");
        std::vector<std::thread> clients;
        for (int client = 0; client < 4; ++client) {
            clients.emplace_back([&, client] {
                RecordMaker own;
                for (int batch = 0; batch < 5; ++batch) {
                    std::string lines;
                    for (std::size_t i = 0; i < batchRecords; ++i) {
                        lines += own.next(static_cast<std::int64_t>((client * 5 + batch) * batchRecords + i)) + "\n";
                    }
                    need(store.ingest(scope, scratch.code, lines), "batch");
                }
            });
        }
        for (auto& client : clients) client.join();
    });
    if (!deleteOnly) probeWhile("a text field is added to the index of the big unit", [&] {
        need(store.updateIndex(scope, projectCode, big.code, true,
                               {{"status", "double"}, {"latency", "double"}, {"path", "text"}, {"level", "text"},
                                {"msg", "text"}}),
             "update index");
    });
    probeWhile("the big unit is deleted", [&] { need(store.deleteUnit(scope, projectCode, big.code), "delete"); });
    background.stop();
}

// The figures of each row for each size of unit, in the order the sizes ran, under headings: a row
// is named within its heading.
class Table {
public:
    void heading(const std::string& text) {
        heading_ = text;
        rowOf(text, true);
    }
    void add(const std::string& row, const std::string& cell) { rowOf(row, false).cells.push_back(cell); }

    void print(const std::vector<std::int64_t>& sizes) const {
        std::printf("\n%-62s", "records in the unit:");
        for (auto size : sizes) std::printf(" | %-40lld", static_cast<long long>(size));
        std::printf("\n");
        for (const auto& row : rows_) {
            std::printf(row.isHeading ? "%s" : "  %-60s", row.name.c_str());
            for (const auto& cell : row.cells) std::printf(" | %-40s", cell.c_str());
            std::printf("\n");
        }
    }

private:
    struct Row {
        std::string heading;
        std::string name;
        bool isHeading;
        std::vector<std::string> cells;
    };

    Row& rowOf(const std::string& name, bool isHeading) {
        auto at = std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) {
            return r.heading == heading_ && r.name == name && r.isHeading == isHeading;
        });
        if (at != rows_.end()) return *at;
        return rows_.emplace_back(Row{heading_, name, isHeading, {}});
    }

    std::string heading_;
    std::vector<Row> rows_;
};

std::string formatted(const char* format, auto... values) {
    char cell[128];
    std::snprintf(cell, sizeof cell, format, values...);
    return cell;
}

struct Case {
    const char* name;
    const char* query;
    bool reverse;
};
const Case cases[] = {
    {"term search, common word (GET), newest first", "GET", true},
    {"term search, rare word (deadlock), newest first", "deadlock", true},
    {"term search, two words (POST AND cart), oldest first", "POST cart", false},
    {"field search (status:500), newest first", "status:500", true},
    {"field search (latency>=995), oldest first", "latency>=995", false},
    {"mixed search (deadlock AND level:error)", "deadlock level:error", true},
    {"field search, no match (path:/nowhere)", "path:/nowhere", true},
    {"comparison, no match (latency>5000)", "latency>5000", true},
    {"comparison, no match (latency<0)", "latency<0", true},
    {"term OR range (deadlock OR latency>998)", "deadlock OR latency>998", true},
    {"text field, value without words (path:\"/\")", "path:\"/\"", true},
    {"rare range (latency>=999)", "latency>=999", false},
    {"prefix of a very common word (a*)", "a*", true},
    {"prefix of a rare word (deadl*)", "deadl*", true},
    {"prefix of no word (zzz*)", "zzz*", true},
    {"rare word AND a prefix (deadlock AND c*)", "deadlock c*", true},
    {"text field prefix (path:/api*)", "path:/api*", true},
    {"term OR field, no match (zzzz OR latency>5000)", "zzzz OR latency>5000", true},
    {"negation (NOT level:info)", "NOT level:info", true},
    {"negation of an OR, no match (NOT (level:info OR ...))", "NOT (level:info OR level:warn OR level:error)", true},
};

// RAVIX_BENCH_QUERY=TEXT runs only the cases whose query is TEXT, for a closer look at one.
bool chosen(const Case& c) {
    const char* only = std::getenv("RAVIX_BENCH_QUERY");
    return !only || std::string_view(c.query) == only;
}

// The database of `records` records in `directory`: made anew, or the one an earlier run kept there
// when `reuse`. Returns the unit that holds them and the bytes of their NDJSON.
std::pair<local::Unit, std::size_t> prepare(local::Database& db, std::int64_t records, bool reuse) {
    local::Store store(db);
    local::Unit unit;
    std::size_t bytes = 0;
    if (reuse) {
        unit = keptUnit(store);
        RecordMaker maker;
        for (std::int64_t done = 0; done < records; ++done) bytes += maker.next(done).size() + 1;
        return {unit, bytes};
    }
    auto project = need(store.createProject(scope, "bench", ""), "project");
    unit = need(store.createUnit(scope, project.code, "access", 30, "", local::Json::object()), "unit");
    need(store.createIndex(scope, project.code, unit.code, true,
                           {{"status", "double"}, {"latency", "double"}, {"path", "text"}, {"level", "text"}}),
         "index");
    RecordMaker maker;
    std::string batch;
    double ingestMs = 0;
    for (std::int64_t done = 0; done < records;) {
        batch.clear();
        for (std::size_t i = 0; i < batchRecords && done < records; ++i, ++done) batch += maker.next(done) + "\n";
        bytes += batch.size();
        auto start = Clock::now();
        need(store.ingest(scope, unit.code, batch), "ingest");
        ingestMs += millisecondsSince(start);
    }
    std::printf("ingested %lld records (%.1f MB) in %.2f s: %.0f records/s\n", static_cast<long long>(records),
                bytes / 1e6, ingestMs / 1000, records / (ingestMs / 1000));
    return {unit, bytes};
}

// The first page of each case and the summary of each, over the first day and over every record
// of the unit, into `table`; then the paged scans, printed as they run.
void measure(local::Database& db, const local::Unit& unit, std::int64_t records, Table& table, MemoryPeaks& peaks) {
    const std::string& projectCode = unit.projectCode;
    const std::int64_t dayEnd = startTime + 86400 + 1;
    const std::int64_t unitEnd = startTime + records * 86 / 1000 + 2;
    auto page = [&](const char* text, bool reverse, std::int64_t from, std::int64_t to) {
        auto parsed = local::parseQuery(text);
        const auto& query = *parsed;
        local::LogSearch search{from, to, query ? &*query : nullptr, reverse, 100, std::nullopt, std::nullopt};
        return need(local::LogSearcher(db).search(scope, projectCode, unit.code, search), text).records.size();
    };
    const char* part = std::getenv("RAVIX_BENCH_PART");
    const bool pages = !part || std::string_view(part) == "pages";
    const bool summaries = !part || std::string_view(part) == "summaries";
    // Each part's peak of anonymous memory, the database's mapped file pages apart.
    std::string pagesMemory, summariesMemory;
    auto peakOfPart = [&] {
        return formatted("%6.0f MiB (file pages mapped %6.0f MiB)", peaks.anonMiB(), peaks.fileMiB());
    };
    auto addMemoryRows = [&] {
        table.heading("peak anonymous memory (the database's file pages mapped, apart)");
        if (pages) table.add("first pages", pagesMemory);
        if (summaries) table.add("summaries", summariesMemory);
    };
    peaks.restart();
    for (auto [range, end] : {std::pair{"one day", dayEnd}, std::pair{"the whole unit", unitEnd}}) {
        if (!pages) break;
        table.heading(std::string("first page of 100 over ") + range + ": median (worst) of 5");
        for (const auto& c : cases) {
            if (!chosen(c)) continue;
            auto timing = timeIt(5, [&] { return page(c.query, c.reverse, startTime, end); });
            table.add(c.name, formatted("%8.2f ms (%8.2f) %3zu found", timing.median, timing.worst, timing.found));
        }
    }

    // The console's histogram and field panel: the same queries summed up (60 buckets, the top 5
    // values of each of the four indexed fields), and the quick time ranges.
    auto summary = [&](const char* text, std::int64_t from, std::int64_t to) {
        auto parsed = local::parseQuery(text);
        const auto& query = *parsed;
        local::FacetSearch search{from, to, query ? &*query : nullptr, 60, 5};
        return static_cast<std::size_t>(need(local::summarizeLogs(db, scope, projectCode, unit.code, search), text).total);
    };
    // Beside the wall time, the processor time of the thread: on a machine shared with other work
    // it shows what the summary itself costs.
    auto summaryRow = [&](const char* name, const char* text, std::int64_t from, std::int64_t to, int rounds) {
        std::vector<double> processor;
        std::vector<long> faults;
        auto timing = timeIt(rounds, [&] {
            const double before = threadMilliseconds();
            const long faultsBefore = threadMinorFaults();
            auto found = summary(text, from, to);
            processor.push_back(threadMilliseconds() - before);
            faults.push_back(threadMinorFaults() - faultsBefore);
            return found;
        });
        std::sort(processor.begin(), processor.end());
        std::sort(faults.begin(), faults.end());
        table.add(name, formatted("%8.1f ms, cpu %8.1f, %5ld faults, %8zu", timing.median, processor[processor.size() / 2],
                            faults[faults.size() / 2], timing.found));
    };
    pagesMemory = peakOfPart();
    peaks.restart();
    table.heading("summary over one day: median of 5, processor, page faults, matches");
    if (!summaries) {
        addMemoryRows();
        return;
    }
    const bool everyQuery = std::getenv("RAVIX_BENCH_QUERY") == nullptr;
    if (everyQuery) {
        summaryRow("every record (empty query)", "", startTime, dayEnd, 5);
        summaryRow("every record of one hour", "", startTime + 12 * 3600, startTime + 13 * 3600, 5);
        summaryRow("every record of 15 minutes", "", startTime + 12 * 3600, startTime + 12 * 3600 + 900, 5);
    }
    for (const auto& c : cases) {
        if (chosen(c)) summaryRow(c.name, c.query, startTime, dayEnd, 5);
    }
    table.heading("summary over the whole unit: median of 3, processor, page faults, matches");
    if (everyQuery) summaryRow("every record (empty query)", "", startTime, unitEnd, 3);
    for (const auto& c : cases) {
        if (chosen(c)) summaryRow(c.name, c.query, startTime, unitEnd, 3);
    }
    summariesMemory = peakOfPart();
    addMemoryRows();

    // A paged scan of a time range, `limit` records a page, each page from the last key of the one
    // before (what a cursor carries).
    auto pagedScan = [&](const char* name, std::int64_t from, std::int64_t to, std::int64_t limit) {
        std::vector<double> pageTimes;
        local::LogSearch search{from, to, nullptr, false, limit, std::nullopt, std::nullopt};
        std::size_t scanned = 0;
        for (;;) {
            auto start = Clock::now();
            auto result = need(local::LogSearcher(db).search(scope, projectCode, unit.code, search), "scan");
            pageTimes.push_back(millisecondsSince(start));
            scanned += result.records.size();
            if (!result.lastKey) break;
            search.snapshot = result.snapshot;
            search.afterKey = result.lastKey;
        }
        std::sort(pageTimes.begin(), pageTimes.end());
        double total = 0;
        for (double t : pageTimes) total += t;
        std::printf("paged time-range scan of %s: %zu records in %zu pages, %.1f ms in all, per page median "
                    "%.2f ms, worst %.2f ms\n",
                    name, scanned, pageTimes.size(), total, pageTimes[pageTimes.size() / 2], pageTimes.back());
    };
    if (part) return;
    const std::int64_t hourStart = startTime + 12 * 3600;
    pagedScan("one hour", hourStart, hourStart + 3600, 100);
    pagedScan("the whole day, 1000 a page", startTime, dayEnd, 1000);
}

std::vector<std::int64_t> sizesOf(const char* text) {
    std::vector<std::int64_t> sizes;
    for (const char* at = text;;) {
        char* end = nullptr;
        const long long size = std::strtoll(at, &end, 10);
        if (end == at || size <= 0) die(std::string("not a list of record counts: ") + text);
        sizes.push_back(size);
        if (*end != ',') break;
        at = end + 1;
    }
    return sizes;
}

}  // namespace

int main(int argc, char** argv) {
    local::keepFreedMemoryForReuse();
    const std::vector<std::int64_t> sizes = sizesOf(argc > 1 ? argv[1] : "1000000");
    const std::filesystem::path base =
        argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path() / "ravix-local-bench";
    const bool reuseAsked = argc > 3 && std::string(argv[3]) == "reuse";
    const char* writesOnly = std::getenv("RAVIX_BENCH_WRITES_ONLY");
    Table table;
    MemoryPeaks peaks;
    for (const std::int64_t records : sizes) {
        // Several sizes keep their databases side by side, one folder each.
        const auto directory = sizes.size() == 1 ? base : base / std::to_string(records);
        const bool reuse = reuseAsked && std::filesystem::exists(directory / "bench.db");
        std::printf("== %lld records\n", static_cast<long long>(records));
        if (!reuse) {
            std::filesystem::remove_all(directory);
            std::filesystem::create_directories(directory);
            loadFromFile(directory, records, peaks);
        }
        if (std::getenv("RAVIX_BENCH_LOAD_ONLY")) continue;
        auto opened = local::Database::open((directory / "bench.db").string());
        if (!opened) die(opened.error());
        auto& db = **opened;
        auto [unit, bytes] = prepare(db, records, reuse);
        if (reuse) std::printf("reused the database kept in %s\n", directory.c_str());
        if (writesOnly) {
            local::Store store(db);
            writeWhileReading(db, store, unit, std::string(writesOnly) == "delete");
            if (auto done = db.close(); !done) die(done.error());
            continue;
        }
        measure(db, unit, records, table, peaks);
        if (auto done = db.close(); !done) die(done.error());
        auto databaseBytes = std::filesystem::file_size(directory / "bench.db");
        std::printf("database: %.1f MB, %.0f bytes a record for %.0f bytes of NDJSON a record (%.2fx); peak RSS so far "
                    "%.0f MiB\n",
                    databaseBytes / 1e6, static_cast<double>(databaseBytes) / records,
                    static_cast<double>(bytes) / records, static_cast<double>(databaseBytes) / bytes,
                    peakResidentMiB());
        // Last, as it deletes the unit: opened again, so the figures above stay as measured, and only
        // when the database is not kept for a later run.
        if (argc <= 2) {
            auto reopened = local::Database::open((directory / "bench.db").string());
            if (!reopened) die(reopened.error());
            local::Store again(**reopened);
            writeWhileReading(**reopened, again, unit, false);
            if (auto done = (*reopened)->close(); !done) die(done.error());
            // A directory named on the command line keeps the database for a closer look.
            std::filesystem::remove_all(directory);
        }
    }
    if (!writesOnly && !std::getenv("RAVIX_BENCH_LOAD_ONLY")) table.print(sizes);
    return 0;
}
