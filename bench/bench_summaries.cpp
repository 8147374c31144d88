// Concurrent summaries against a running ravix-local: CLIENTS clients each send one signed
// /v1/local/summarizeLogs at the same moment, and each one's status, code, total and wall time is
// printed. Memory is watched from outside (/proc/PID/status of the server); see bench_memory.sh.
// Usage: ravix_local_summaries HOST PORT AK SK REGION PROJECT UNIT START END QUERY CLIENTS

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "orla/sign.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Outcome {
    // The defaults stand for no usable reply: status 0, an empty code and total -1, which stays
    // distinct from a real total of 0.
    int status = 0;
    std::string code;
    long long total = -1;
    double ms = 0;
    std::string message;
};

// One signed POST over a fresh connection; the whole reply read until the server closes.
std::string exchange(const std::string& host, int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        // An empty reply tells summarize that the connection failed, and its Outcome keeps the
        // defaults.
        return {};
    }
    for (std::size_t sent = 0; sent < request.size();) {
        // send may accept only part of the data, so each pass resumes at the first unsent byte.
        auto n = ::send(fd, request.data() + sent, request.size() - sent, 0);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char buffer[65536];
    for (;;) {
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

Outcome summarize(const std::string& host, int port, const std::string& ak, const std::string& sk,
                  const std::string& region, const std::string& body, int client) {
    // Client index, process id and clock ticks together keep ids apart between threads and between
    // runs.
    const std::string id = "summary-" + std::to_string(client) + "-" + std::to_string(::getpid()) + "-" +
                           std::to_string(Clock::now().time_since_epoch().count());
    // The same date string goes into the header and the signature. It comes from orla::Clock,
    // since the local Clock is steady and carries no calendar time.
    const std::string date = orla::SignTimestamp(orla::Clock::now());
    const std::string request =
        "POST /v1/local/summarizeLogs HTTP/1.1\r\nHost: " + host + "\r\nVarno-Qel-Request-Id: " + id +
        "\r\nQel-Date: " + date + "\r\nQel-Authorization: " + orla::SignWithTimestamp(body, id, ak, sk, date, "") +
        "\r\nRegionid: " + region + "\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    Outcome outcome;
    // The timed span covers connecting, sending and reading the whole reply, but not signing.
    auto start = Clock::now();
    const std::string reply = exchange(host, port, request);
    outcome.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // In "HTTP/1.1 200 OK" the status starts at offset 9, and atoi stops at the space after 200.
    if (reply.size() > 12) outcome.status = std::atoi(reply.c_str() + 9);
    // With no blank line found, npos + 4 wraps to 3, and min keeps substr within an empty reply.
    // Passing false makes bad JSON a discarded value instead of an exception.
    auto json = nlohmann::json::parse(reply.substr(std::min(reply.size(), reply.find("\r\n\r\n") + 4)), nullptr, false);
    if (json.is_object()) {
        outcome.code = json.value("code", "");
        outcome.message = json.value("message", "");
        // On a missing "data" key, operator[] inserts null, so is_object is false and total stays
        // -1.
        if (json["data"].is_object() && json["data"].contains("total")) outcome.total = json["data"]["total"];
    }
    return outcome;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 12) {
        std::fprintf(stderr, "usage: %s HOST PORT AK SK REGION PROJECT UNIT START END QUERY CLIENTS\n", argv[0]);
        return 2;
    }
    const std::string host = argv[1];
    const int port = std::atoi(argv[2]);
    const nlohmann::json body = {{"projectCode", argv[6]},
                                 {"unitCode", argv[7]},
                                 {"startTime", std::atoll(argv[8])},
                                 {"endTime", std::atoll(argv[9])},
                                 {"query", argv[10]}};
    const int clients = std::atoi(argv[11]);
    // Sized before any thread starts, so the elements never move and each thread writes only its
    // own slot without a lock.
    std::vector<Outcome> outcomes(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    for (int client = 0; client < clients; ++client) {
        // client is captured by value because the loop changes it. The rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, client] {
            outcomes[static_cast<std::size_t>(client)] =
                summarize(host, port, argv[3], argv[4], argv[5], body.dump(), client);
        });
    }
    // Every join must finish before the outcomes are read.
    for (auto& thread : threads) thread.join();
    int failed = 0;
    for (std::size_t at = 0; at < outcomes.size(); ++at) {
        const auto& outcome = outcomes[at];
        std::printf("client %zu: %d %s total %lld in %.0f ms%s%s\n", at, outcome.status, outcome.code.c_str(),
                    outcome.total, outcome.ms, outcome.code == "OK" ? "" : ": ",
                    outcome.code == "OK" ? "" : outcome.message.c_str());
        // Only the code "OK" counts as success, whatever the HTTP status. The comparison adds 0 or
        // 1.
        failed += outcome.code != "OK";
    }
    return failed == 0 ? 0 : 1;
}
