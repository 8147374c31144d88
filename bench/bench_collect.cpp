// The collectors' paths beside --load, in one run, over the same records: the records are stored
// once as --load does (a file, one transaction), then sent to a ravix-local in this process over
// loopback HTTP as bulk NDJSON and as OTLP JSON, requests of 10000 records, over one connection and
// then two at once, each into a fresh unit of its own. Prints records per second of each, with the
// processor time of the whole process beside the wall time. Build it in Release.
// Usage: ravix_collect_bench [RECORDS]   (200000 by default)

#include <httplib.h>
#include <sys/resource.h>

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

#include "local/core/heap_policy.h"
#include "local/api/front.h"
#include "local/api/service.h"
#include "local/auth/ingest_token.h"
#include "local/collect/bulk.h"
#include "local/collect/collected.h"
#include "local/storage/db.h"
#include "local/storage/store.h"
#include "local/wire/server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t startNanos = 1714521600000000000;  // 2024-05-01T00:00:00Z
constexpr std::size_t requestRecords = 10000;
const local::Scope scope{"bench", "local-1"};

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "ravix_collect_bench: %s\n", message.c_str());
    std::exit(1);
}

template <class T>
T need(local::Result<T> result, const char* what) {
    if (!result) die(std::string(what) + ": " + result.error().message);
    return std::move(*result);
}

template <class T>
T need(ravix::Expected<T> result, const char* what) {
    if (!result) die(std::string(what) + ": " + result.error());
    return std::move(*result);
}

// One access-log record: its time in nanoseconds, level, host, app and message, and two fields.
struct Sample {
    std::int64_t nanos;
    std::string level, path, message;
    int status;
};

std::vector<Sample> makeSamples(std::size_t count) {
    static const char* const paths[] = {"/api/users", "/api/orders", "/api/cart", "/health", "/login"};
    static const int statuses[] = {200, 200, 200, 201, 304, 404, 500, 503};
    std::mt19937 random(7);
    std::vector<Sample> samples;
    for (std::size_t i = 0; i < count; ++i) {
        auto draw = random();
        int status = statuses[draw % 8];
        std::string path = paths[(draw >> 4) % 5];
        samples.push_back({startNanos + static_cast<std::int64_t>(i) * 86000000,
                           status >= 500 ? "error" : status >= 400 ? "warn" : "info", path,
                           "GET " + path + " " + std::to_string(status) + " in " + std::to_string((draw >> 8) % 1000) +
                               " ms",
                           status});
    }
    return samples;
}

// The record as --load reads it, and as bulk and OTLP map it: the same members.
std::string loadLine(const Sample& s) {
    return local::Json{{"time", local::nanosText(s.nanos)}, {"level", s.level}, {"host", "web-1"},
                       {"app", "shop"}, {"message", s.message}, {"path", s.path}, {"status", s.status}}
        .dump();
}

std::string bulkBody(const std::vector<Sample>& samples, std::size_t from, std::size_t to) {
    std::string body;
    for (std::size_t i = from; i < to; ++i) {
        const auto& s = samples[i];
        body += "{\"index\":{}}\n";
        body += local::Json{{"@timestamp", local::nanosText(s.nanos)}, {"level", s.level}, {"host", "web-1"},
                            {"app", "shop"}, {"message", s.message}, {"path", s.path}, {"status", s.status}}
                    .dump();
        body += "\n";
    }
    return body;
}

local::Json attribute(const std::string& key, local::Json value) {
    return {{"key", key}, {"value", std::move(value)}};
}

std::string otlpBody(const std::vector<Sample>& samples, std::size_t from, std::size_t to) {
    local::Json records = local::Json::array();
    for (std::size_t i = from; i < to; ++i) {
        const auto& s = samples[i];
        records.push_back({{"timeUnixNano", std::to_string(s.nanos)},
                           {"severityText", s.level},
                           {"body", {{"stringValue", s.message}}},
                           {"attributes", {attribute("path", {{"stringValue", s.path}}),
                                           attribute("status", {{"intValue", std::to_string(s.status)}})}}});
    }
    local::Json resource = {{"attributes", {attribute("service.name", {{"stringValue", "shop"}}),
                                            attribute("host.name", {{"stringValue", "web-1"}})}}};
    return local::Json{{"resourceLogs", {{{"resource", resource}, {"scopeLogs", {{{"logRecords", records}}}}}}}}.dump();
}

// Processor time of every thread of this process so far, in seconds: the server's and the client's.
double processorSeconds() {
    rusage used{};
    ::getrusage(RUSAGE_SELF, &used);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(used.ru_utime) + seconds(used.ru_stime);
}

// Wall and processor time from its start.
struct Stopwatch {
    Clock::time_point wall = Clock::now();
    double processor = processorSeconds();
};

void report(const char* row, std::size_t records, const Stopwatch& watch) {
    double seconds = std::chrono::duration<double>(Clock::now() - watch.wall).count();
    std::printf("%-40s %9zu records in %7.2f s (processor %6.2f s): %9.0f records/s\n", row, records, seconds,
                processorSeconds() - watch.processor, static_cast<double>(records) / seconds);
}

}  // namespace

int main(int argc, char** argv) {
    // The server in this process keeps its freed memory as ravix-local does.
    local::keepFreedMemoryForReuse();
    std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
    auto dir = std::filesystem::temp_directory_path() / ("ravix_collect_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto samples = makeSamples(count);

    auto db = need(local::Database::open((dir / "state.db").string()), "opening the database");
    local::Store store(*db);
    auto project = need(store.createProject(scope, "bench", ""), "creating the project");
    auto unitCode = [&](const char* name) {
        return need(store.createUnit(scope, project.code, name, 30, "", local::Json::object()), "creating a unit").code;
    };

    {
        std::ofstream file(dir / "records.ndjson");
        for (const auto& s : samples) file << loadLine(s) << '\n';
    }
    auto loadUnit = unitCode("load");
    Stopwatch loading;
    need(store.loadRecordFile(loadUnit, (dir / "records.ndjson").string()), "--load");
    report("--load of a file", count, loading);

    local::KeyRing keys;
    if (!keys.add(local::AccessKey{"benchAK", "benchSK", {"local-1"}, "bench"}).ok()) die("the key");
    local::DownloadOptions downloadOptions;
    downloadOptions.directory = dir / "downloads";
    auto downloads = need(local::Downloads::open(*db, downloadOptions), "downloads");
    local::Service service(*db, keys, *downloads);
    local::ServiceFront front(service);
    local::ListenOptions listen;
    listen.port = 0;
    listen.accessLog = false;
    listen.maxBodyBytes = 64 << 20;
    auto server = need(local::LocalServer::bind(listen, front), "listening");
    std::thread runner([&] { server->run(); });
    const httplib::Headers headers = {{"Authorization", "Bearer " + local::ingestToken(*keys.find("benchAK"))}};

    // The bodies are sent over `connections` connections at once, each taking the next body as it
    // is answered, as a collector with that many requests in flight does.
    using BodyMaker = std::function<std::string(std::size_t, std::size_t)>;
    auto sendAll = [&](const std::string& row, const std::string& path, const char* type, const BodyMaker& bodyOf,
                       int connections) {
        std::vector<std::string> bodies;  // made before the clock starts: a collector has them ready
        for (std::size_t from = 0; from < count; from += requestRecords) {
            bodies.push_back(bodyOf(from, std::min(count, from + requestRecords)));
        }
        std::atomic<std::size_t> next{0};
        Stopwatch sending;
        std::vector<std::thread> senders;
        for (int i = 0; i < connections; ++i) {
            senders.emplace_back([&] {
                httplib::Client http("127.0.0.1", server->port());
                http.set_read_timeout(300);
                for (std::size_t at; (at = next++) < bodies.size();) {
                    auto reply = http.Post(path, headers, bodies[at], type);
                    if (!reply || reply->status != 200) die(row + ": " + (reply ? reply->body : "no reply"));
                }
            });
        }
        for (auto& sender : senders) sender.join();
        report(row.c_str(), count, sending);
    };
    // Where the time of a bulk request goes: reading the bodies alone, then storing what they made
    // (both in this process, without HTTP).
    std::vector<std::string> bodies;
    for (std::size_t from = 0; from < count; from += requestRecords) {
        bodies.push_back(bulkBody(samples, from, std::min(count, from + requestRecords)));
    }
    std::vector<local::CollectedLines> batches;
    const std::string readUnit = unitCode("read");
    Stopwatch reading;
    for (const auto& body : bodies) {
        auto items = need(local::readBulk(body, "unit", startNanos, {}), "reading a bulk body");
        std::string lines;
        for (const auto& item : items) lines.append(item.line).push_back('\n');
        batches.push_back({readUnit, std::move(lines)});
    }
    report("bulk bodies read, in process", count, reading);
    Stopwatch storing;
    for (const auto& batch : batches) {
        auto outcomes = need(store.ingestCollected("bench", {"local-1"}, {batch}), "storing");
        if (!outcomes.front()) die("storing: " + outcomes.front().error().message);
    }
    report("their records stored, in process", count, storing);

    for (int connections : {1, 2}) {
        std::string over = " over HTTP, " + std::to_string(connections) + (connections == 1 ? " connection" : " connections");
        std::string bulkPath = "/" + unitCode(("bulk" + std::to_string(connections)).c_str()) + "/_bulk";
        sendAll("bulk NDJSON" + over, bulkPath, "application/x-ndjson",
                [&](std::size_t from, std::size_t to) { return bulkBody(samples, from, to); }, connections);
        std::string otlpPath = "/v1/logs?unit=" + unitCode(("otlp" + std::to_string(connections)).c_str());
        sendAll("OTLP JSON" + over, otlpPath, "application/json",
                [&](std::size_t from, std::size_t to) { return otlpBody(samples, from, to); }, connections);
    }

    server->stop();
    runner.join();
    downloads.reset();
    if (auto closed = db->close(); !closed) die(closed.error());
    std::filesystem::remove_all(dir);
    return 0;
}
