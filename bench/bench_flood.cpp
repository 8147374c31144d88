// ravix-local under a flood: eight collectors (four sending bulk requests of 1000 records over
// HTTP, four writing syslog over TCP) push as fast as it takes them, for SECONDS, while a signed
// client (a page of records, a summary, a count, in turn) and a browser's page loads (the console's
// page and its main module) each ask every 100 ms. Prints the latency of each kind of request
// (median, p99, worst), how many records the collectors got in, and the server's peak memory
// (VmHWM). The server is the real ravix-local (build it in Release), a child process with a fresh
// database in a temporary directory.
//
// Usage: ravix_flood_bench [SECONDS]   (30 by default)

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "local/auth/ingest_token.h"
#include "support/background.h"
#include "support/collector_load.h"
#include "support/signed_headers.h"

namespace {

using Json = nlohmann::json;
using testsupport::BulkCollector;
using testsupport::Prober;
using testsupport::SyslogCollector;

const testsupport::SigningKey key{"FLOODAK", "flood-secret", "local-1"};

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "ravix_flood_bench: %s\n", why.c_str());
    std::exit(1);
}

using testsupport::readFile;

// The real ravix-local on a free port, its database and output in `dir`.
class Server {
public:
    Server(const std::filesystem::path& dir, std::vector<std::string> flags)
        : dir_(dir), process_(command(dir, std::move(flags)), dir / "local.out", dir / "local.err") {
        const std::regex listening("listening on http://127\\.0\\.0\\.1:([0-9]+)\n");
        for (int i = 0; i < 3000 && process_.running(); ++i) {
            std::smatch found;
            std::string out = readFile(dir_ / "local.out");
            if (std::regex_search(out, found, listening)) {
                port_ = std::stoi(found[1]);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        die("ravix-local did not start: " + readFile(dir_ / "local.err"));
    }
    int port() const { return port_; }
    // The port of its syslog TCP listener, from its start-up lines.
    int syslogPort() const {
        std::smatch found;
        std::string out = readFile(dir_ / "local.out");
        if (!std::regex_search(out, found, std::regex("syslog: tcp://127\\.0\\.0\\.1:([0-9]+) "))) die("no syslog listener");
        return std::stoi(found[1]);
    }
    long memoryKiB(const std::string& figure) const { return process_.memoryKiB(figure); }
    int stop() { return process_.stop(); }

private:
    static std::vector<std::string> command(const std::filesystem::path& dir, std::vector<std::string> flags) {
        std::vector<std::string> argv = {RAVIX_LOCAL_BINARY, "--quiet", "--listen", "127.0.0.1:0", "--db",
                                         (dir / "state.db").string(), "--key", key.ak + ":" + key.sk + ":" + key.region};
        argv.insert(argv.end(), flags.begin(), flags.end());
        return argv;
    }

    std::filesystem::path dir_;
    testsupport::Background process_;
    int port_ = 0;
};

// A signed POST of a JSON body, as ravix sends it; the reply, or a null one when none came.
httplib::Result signedPost(httplib::Client& http, const std::string& path, const Json& body) {
    std::string text = body.dump();
    return http.Post(path, testsupport::signedHeaders(key, text, ""), text, "application/json");
}

Json dataOf(const httplib::Result& reply, const char* what) {
    if (!reply || reply->status != 200) die(std::string(what) + " failed: " + (reply ? reply->body : "no reply"));
    return Json::parse(reply->body)["data"];
}

// The answers' latency in milliseconds at a share of them (0.5 the median, 1 the worst).
double percentile(std::vector<Prober::Answer> answers, double share) {
    if (answers.empty()) return 0;
    std::sort(answers.begin(), answers.end(), [](const auto& a, const auto& b) { return a.took < b.took; });
    auto at = static_cast<std::size_t>(share * static_cast<double>(answers.size() - 1) + 0.5);
    return static_cast<double>(answers[at].took.count()) / 1000.0;
}

void reportProbe(const char* row, const Prober& prober) {
    auto answers = prober.answers();
    std::size_t failed = std::count_if(answers.begin(), answers.end(), [](const auto& a) { return a.status != 200; });
    std::printf("| %s | %zu | %zu | %.1f ms | %.1f ms | %.1f ms |\n", row, answers.size(), failed,
                percentile(answers, 0.5), percentile(answers, 0.99), percentile(answers, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    if (seconds <= 0) die("usage: ravix_flood_bench [SECONDS]");
    char pattern[] = "/tmp/ravix-flood-bench-XXXXXX";
    if (!::mkdtemp(pattern)) die("no temporary directory");
    const std::filesystem::path dir = pattern;

    // The unit first; then the server again, with a syslog listener into it.
    std::string project, unit;
    {
        Server first(dir, {});
        httplib::Client http("127.0.0.1", first.port());
        project = dataOf(signedPost(http, "/v1/project/create", {{"projectName", "flood"}}), "creating the project")
                      .value("projectCode", "");
        unit = dataOf(signedPost(http, "/v1/unit/create", {{"projectCode", project}, {"unitName", "pushed"}}),
                      "creating the unit")
                   .value("unitCode", "");
        if (first.stop() != 0) die("ravix-local did not stop cleanly");
    }
    Server server(dir, {"--syslog-tcp", "127.0.0.1:0=" + unit});
    const std::string token = local::ingestToken(local::AccessKey{key.ak, key.sk, {key.region}, ""});

    std::vector<std::unique_ptr<BulkCollector>> bulk;
    std::vector<std::unique_ptr<SyslogCollector>> syslog;
    for (int i = 0; i < 4; ++i) {
        std::string number = std::to_string(i);
        bulk.push_back(std::make_unique<BulkCollector>("b" + number, server.port(), token, unit, 1000));
        syslog.push_back(std::make_unique<SyslogCollector>("s" + number, server.syslogPort()));
    }
    auto signedProbe = [&, http = std::make_shared<httplib::Client>("127.0.0.1", server.port()), n = 0]() mutable {
        const std::int64_t now = std::time(nullptr);
        const Json range = {{"projectCode", project}, {"unitCode", unit}, {"startTime", now - 3600}, {"endTime", now + 60}};
        auto reply = [&] {
            switch (n++ % 3) {
                case 0: {
                    Json page = range;
                    page["limit"] = 20;
                    return signedPost(*http, "/v1/content/getLogs", page);
                }
                case 1: return signedPost(*http, "/v1/local/summarizeLogs", range);
                default: return http->Get("/v1/project/count", testsupport::signedHeaders(key, "", ""));
            }
        }();
        return reply ? reply->status : 0;
    };
    auto consoleProbe = [http = std::make_shared<httplib::Client>("127.0.0.1", server.port()), n = 0]() mutable {
        auto reply = http->Get(n++ % 2 ? "/console/main.js" : "/console/");
        return reply ? reply->status : 0;
    };
    Prober signedRequests("signed", signedProbe, std::chrono::milliseconds(100));
    Prober console("console", consoleProbe, std::chrono::milliseconds(100));

    auto started = std::chrono::steady_clock::now();
    for (auto& c : bulk) c->start();
    for (auto& c : syslog) c->start();
    signedRequests.start();
    console.start();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    signedRequests.stop();
    console.stop();
    for (auto& c : bulk) c->stop();
    for (auto& c : syslog) c->stop();
    double flooded = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::uint64_t bulkRecords = 0, syslogSent = 0, pushedBack = 0, failed = 0;
    for (const auto& c : bulk) {
        bulkRecords += c->acknowledged().size() * c->recordsPerBatch();
        for (const auto& [status, count] : c->statuses()) {
            if (status == 429 || status == 503) pushedBack += count;
            else if (status != 200) failed += count;
        }
    }
    for (const auto& c : syslog) syslogSent += c->sent();
    std::printf("%d s of flood by 4 bulk and 4 syslog TCP collectors\n\n", seconds);
    std::printf("| Request during the flood | Answered | Not 200 | Median | p99 | Worst |\n|---|---|---|---|---|---|\n");
    reportProbe("signed (getLogs, summarizeLogs, project count)", signedRequests);
    reportProbe("console page loads (/console/, main.js)", console);
    std::printf("\n| Collectors | Records | Rate |\n|---|---|---|\n");
    std::printf("| bulk, acknowledged | %llu | %.0f records/s |\n", static_cast<unsigned long long>(bulkRecords),
                bulkRecords / flooded);
    std::printf("| syslog TCP, sent | %llu | %.0f messages/s |\n", static_cast<unsigned long long>(syslogSent),
                syslogSent / flooded);
    std::printf("| bulk requests pushed back (429, 503) / failed | %llu / %llu | |\n",
                static_cast<unsigned long long>(pushedBack), static_cast<unsigned long long>(failed));
    std::printf("\nPeak memory of ravix-local (VmHWM): %.1f MiB\n", server.memoryKiB("VmHWM") / 1024.0);
    int stopped = server.stop();
    std::filesystem::remove_all(dir);
    return stopped == 0 && failed == 0 ? 0 : 1;
}
