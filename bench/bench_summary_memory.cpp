// The memory of costly summaries run at once: THREADS threads each sum up the whole unit of a
// database that ravix_local_bench kept (`ravix_local_bench RECORDS DIR` first), as the search
// workers of a server would, while a sampler reads the process's anonymous and file-backed
// resident memory (file pages are the database mapped by SQLite, counted apart). Prints each
// summary's answer (its total, or the refusal) and time, and the peaks.
// Usage: ravix_local_summary_memory_bench DIR [THREADS [QUERY [LIMIT TOTAL]]]
//   LIMIT, TOTAL  the per-request and shared memory budgets in MiB (the server's defaults unless given)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "memory_peaks.h"
#include "local/search/search_facets.h"
#include "local/core/heap_policy.h"
#include "local/core/memory_account.h"
#include "local/storage/db.h"
#include "local/storage/store.h"

namespace {

using Clock = std::chrono::steady_clock;

const local::Scope scope{"bench", "local-1"};

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "ravix_local_summary_memory_bench: %s\n", message.c_str());
    std::exit(1);
}

// An OR of one-letter prefixes over every letter and digit: each prefix lists most records.
std::string costlyQuery() {
    std::string query;
    for (const char* at = "abcdefghijklmnopqrstuvwxyz0123456789"; *at; ++at) {
        if (!query.empty()) query += " OR ";
        query += std::string(1, *at) + "*";
    }
    return query;
}

}  // namespace

int main(int argc, char** argv) {
    local::keepFreedMemoryForReuse();
    if (argc < 2) die("usage: ravix_local_summary_memory_bench DIR [THREADS [QUERY [LIMIT TOTAL]]]");
    const std::string directory = argv[1];
    const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
    const std::string text = argc > 3 && *argv[3] ? argv[3] : costlyQuery();
    if (argc > 5) {
        local::MemoryBudget::searches().setLimits(std::strtoull(argv[4], nullptr, 10) << 20,
                                       std::strtoull(argv[5], nullptr, 10) << 20);
    }

    auto opened = local::Database::open(directory + "/bench.db");
    if (!opened) die(opened.error());
    auto& db = **opened;
    local::Store store(db);
    auto project = store.projectByName(scope, "bench");
    if (!project) die("no kept project: " + project.error().message);
    auto units = store.listUnits(scope, project->code, "access", {});
    if (!units || units->items.empty()) die("no kept unit");
    const auto unit = units->items.front();
    auto parsed = local::parseQuery(text);
    if (!parsed) die("query: " + parsed.error().message);
    const auto& query = *parsed;

    MemoryPeaks peaks;
    const long baseAnon = MemoryPeaks::statusKiB("RssAnon:");
    peaks.restart();
    std::vector<std::thread> workers;
    std::vector<std::string> outcomes(static_cast<std::size_t>(threads));
    for (int at = 0; at < threads; ++at) {
        workers.emplace_back([&, at] {
            local::FacetSearch search;
            search.startTime = 0;
            search.endTime = 4102444800;  // 2100: every record
            search.query = query ? &*query : nullptr;
            auto start = Clock::now();
            auto facets = local::summarizeLogs(db, scope, project->code, unit.code, search);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            outcomes[static_cast<std::size_t>(at)] =
                facets ? std::to_string(facets->total) + " records"
                       : "refused " + facets.error().code + ": " + facets.error().message;
            outcomes[static_cast<std::size_t>(at)] += " in " + std::to_string(static_cast<long>(ms)) + " ms";
        });
    }
    for (auto& worker : workers) worker.join();
    for (const auto& outcome : outcomes) std::printf("  %s\n", outcome.c_str());
    std::printf("%d summaries of \"%.60s\": peak RssAnon %.0f MiB (base %.0f MiB), peak RssFile %.0f MiB "
                "(the database mapped, apart)\n",
                threads, text.c_str(), peaks.anonMiB(), baseAnon / 1024.0, peaks.fileMiB());
    return 0;
}
