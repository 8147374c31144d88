// Syslog ingestion beside `--load`, in one run, of the same records:
// 1. `--load`: the records the messages make, as an NDJSON file, stored as `--load` stores them
//    (Store::loadRecordFile, one transaction);
// 2. TCP: the messages sent over CONNECTIONS octet-counted connections as fast as they are taken,
//    through a syslog listener whose batches are stored as ravix-local's are (Store::ingest), timed
//    from the first byte sent to the last record stored;
// 3. UDP: the messages sent at fixed rates for a few seconds each, counting what the kernel dropped
//    and what was stored.
// Each step has a database of its own in a temporary directory.
//
// Usage: ravix_syslog_bench [MESSAGES [CONNECTIONS [UDP-RATE...]]]
//   (default 1000000 messages, 4 connections, UDP at 50000 and 100000 messages a second)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "local/core/heap_policy.h"
#include "local/intake/syslog_listener.h"
#include "local/storage/db.h"
#include "local/storage/store.h"
#include "local/syslog/syslog_message.h"
#include "support/sockets.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t startTime = 1714521600;  // 2024-05-01T00:00:00Z
const local::Scope scope{"bench", "local-1"};

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "ravix_syslog_bench: %s\n", why.c_str());
    std::exit(1);
}

// Message n: an access log line of a web server, RFC 5424, stamped within one day.
std::string message(std::size_t n) {
    std::int64_t ms = startTime * 1000 + static_cast<std::int64_t>(n) * 86400000 / 1000000 % 86400000;
    char stamp[40];
    std::time_t seconds = ms / 1000;
    std::tm fields{};
    gmtime_r(&seconds, &fields);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &fields);
    static const char* const paths[] = {"/api/users", "/api/cart", "/static/app.js", "/login", "/api/orders"};
    return "<134>1 " + std::string(stamp) + "." + std::to_string(1000 + ms % 1000).substr(1) + "Z web-" +
           std::to_string(n % 8) + " nginx " + std::to_string(1000 + n % 50) + " access [req@32473 id=\"" +
           std::to_string(n) + "\"] GET " + paths[n % 5] + "/" + std::to_string(n % 997) + " " +
           (n % 20 ? "200" : "500") + " " + std::to_string(n % 300) + "ms";
}

// A fresh database with one unit; its code.
std::string freshUnit(const std::filesystem::path& path, std::unique_ptr<local::Database>& database) {
    auto opened = local::Database::open(path.string());
    if (!opened) die(opened.error());
    database = std::move(*opened);
    local::Store store(*database);
    auto project = store.createProject(scope, "bench", "");
    if (!project) die(project.error().message);
    auto unit = store.createUnit(scope, project->code, "syslog", 30, "", local::Json::object());
    if (!unit) die(unit.error().message);
    return unit->code;
}

// A listener that stores its batches in the unit as ravix-local does.
std::unique_ptr<local::SyslogListener> listenerInto(local::Database& database, const std::string& unitCode,
                                                    local::SyslogTransport transport) {
    local::RecordSink sink = [&database, unitCode](std::string_view lines, std::size_t) {
        auto stored = local::Store(database).ingest(scope, unitCode, lines);
        if (stored) return local::DeliveryOutcome{};
        return local::DeliveryOutcome{local::Delivery::Refused, stored.error().message};
    };
    auto opened = local::SyslogListener::open({transport, "127.0.0.1", 0, unitCode}, {}, {}, unitCode, sink);
    if (!opened) die(opened.error());
    (*opened)->start();
    return *std::move(opened);
}

int connectTo(int port, int type) {
    int fd = testsupport::connectLoopback(port, type);
    if (fd < 0) die("cannot connect");
    return fd;
}

void waitForStored(const local::SyslogListener& listener, std::uint64_t count, double maxSeconds) {
    auto start = Clock::now();
    while (listener.counts().stored + listener.counts().kernelDropped < count && secondsSince(start) < maxSeconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Writes the records of the messages as an NDJSON file; the seconds that reading the messages and
// making their records took, on one thread.
double writeRecords(const std::filesystem::path& file, const std::vector<std::string>& messages) {
    std::string records;
    const local::Arrival arrival{startTime * 1000, local::systemLocalZone()};
    auto start = Clock::now();
    for (const auto& m : messages) {
        records += local::syslogRecordLine(local::parseSyslogMessage(m, arrival), arrival.timeMs);
        records += '\n';
    }
    double seconds = secondsSince(start);
    std::ofstream(file, std::ios::binary) << records;
    return seconds;
}

double benchLoad(const std::filesystem::path& dir, const std::vector<std::string>& messages) {
    auto file = dir / "records.ndjson";
    double mapping = writeRecords(file, messages);
    std::printf("| messages read into records, one thread, nothing stored | %.2f s | %.0f messages/s |\n", mapping,
                messages.size() / mapping);
    std::unique_ptr<local::Database> database;
    auto unit = freshUnit(dir / "load.db", database);
    auto start = Clock::now();
    auto loaded = local::Store(*database).loadRecordFile(unit, file.string());
    double seconds = secondsSince(start);
    if (!loaded || static_cast<std::size_t>(*loaded) != messages.size()) die("--load did not store every record");
    (void)database->close();
    return seconds;
}

double benchTcp(const std::filesystem::path& dir, const std::vector<std::string>& messages, std::size_t connections) {
    std::unique_ptr<local::Database> database;
    auto unit = freshUnit(dir / "tcp.db", database);
    auto listener = listenerInto(*database, unit, local::SyslogTransport::Tcp);
    // Each connection's frames, made before the clock starts.
    std::vector<std::string> streams(connections);
    for (std::size_t n = 0; n < messages.size(); ++n) {
        streams[n % connections] += testsupport::octetCounted(messages[n]);
    }
    auto start = Clock::now();
    std::vector<std::thread> senders;
    for (const auto& stream : streams) {
        senders.emplace_back([&listener, &stream] {
            int fd = connectTo(listener->port(), SOCK_STREAM);
            if (!testsupport::sendAll(fd, stream)) die("the listener closed a connection");
            ::close(fd);
        });
    }
    for (auto& sender : senders) sender.join();
    waitForStored(*listener, messages.size(), 600);
    double seconds = secondsSince(start);
    listener->stop();
    if (listener->counts().stored != messages.size()) die("TCP did not store every message");
    (void)database->close();
    return seconds;
}

void benchUdp(const std::filesystem::path& dir, const std::vector<std::string>& messages, double rate) {
    std::unique_ptr<local::Database> database;
    auto unit = freshUnit(dir / ("udp-" + std::to_string(static_cast<long>(rate)) + ".db"), database);
    auto listener = listenerInto(*database, unit, local::SyslogTransport::Udp);
    int fd = connectTo(listener->port(), SOCK_DGRAM);
    std::size_t count = std::min<std::size_t>(messages.size(), static_cast<std::size_t>(rate * 4));
    // Sent in steps of a millisecond's share, each step on its time.
    auto start = Clock::now();
    for (std::size_t n = 0; n < count; ++n) {
        auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(n / rate));
        if (Clock::now() < due) std::this_thread::sleep_until(due);
        ::send(fd, messages[n].data(), messages[n].size(), 0);
    }
    double sending = secondsSince(start);
    waitForStored(*listener, count, 60);
    listener->stop();
    ::close(fd);
    auto counts = listener->counts();
    std::printf("| UDP at %.0f messages/s | %zu sent in %.2f s (%.0f/s) | %llu received, %llu stored, %llu dropped by the "
                "kernel |\n",
                rate, count, sending, count / sending, static_cast<unsigned long long>(counts.received),
                static_cast<unsigned long long>(counts.stored), static_cast<unsigned long long>(counts.kernelDropped));
    (void)database->close();
}

}  // namespace

int main(int argc, char** argv) {
    // The server in this process keeps its freed memory as ravix-local does.
    local::keepFreedMemoryForReuse();
    std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    std::size_t connections = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4;
    std::vector<double> rates;
    for (int i = 3; i < argc; ++i) rates.push_back(std::strtod(argv[i], nullptr));
    if (rates.empty()) rates = {50000, 100000};
    if (count == 0 || connections == 0) die("usage: ravix_syslog_bench [MESSAGES [CONNECTIONS [UDP-RATE...]]]");

    char pattern[] = "/tmp/ravix-syslog-bench-XXXXXX";
    if (!::mkdtemp(pattern)) die("no temporary directory");
    std::filesystem::path dir = pattern;
    std::vector<std::string> messages;
    messages.reserve(count);
    std::size_t bytes = 0;
    for (std::size_t n = 0; n < count; ++n) {
        messages.push_back(message(n));
        bytes += messages.back().size();
    }
    std::printf("%zu messages of %zu bytes on average\n\n| Path | Time | Rate |\n|---|---|---|\n", count, bytes / count);
    double load = benchLoad(dir, messages);
    std::printf("| `--load` of the same records | %.2f s | %.0f records/s |\n", load, count / load);
    double tcp = benchTcp(dir, messages, connections);
    std::printf("| syslog over TCP, %zu connections | %.2f s | %.0f messages/s |\n", connections, tcp, count / tcp);
    std::printf("\n| UDP | Sent | Received |\n|---|---|---|\n");
    for (double rate : rates) benchUdp(dir, messages, rate);
    std::filesystem::remove_all(dir);
    return 0;
}
