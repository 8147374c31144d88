// Large request bodies against ravix-local's memory: makes a project and a log unit indexed as the
// bench's is (full text; status, latency, path, level), then sends CLIENTS signed putLogs requests of
// MIB mebibytes of access-log records each, all at once, and prints how they were answered (status
// and code, with a count of each). FRAMING says how the bodies go: "length" (Content-Length, the
// default), "chunked" (chunks of 64 KiB) or "gzip" (compressed, with Content-Length).
// bench/body_memory.sh runs it against ravix-local builds and reads their peak memory.
// Usage: [FRAMING=...] ravix_local_body_bench PORT AK SK REGION CLIENTS MIB

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orla/sign.h"

namespace {

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "ravix_local_body_bench: %s\n", message.c_str());
    std::exit(1);
}

struct Target {
    int port = 0;
    std::string ak, sk, region;
};

// The bytes of one signed request's head, as ravix sends it; `framing` holds its last header lines.
std::string signedRequest(const Target& target, const std::string& method, const std::string& path,
                          const std::string& wireQuery, const std::string& body, const std::string& framing = "") {
    static std::atomic<int> counter{0};
    std::string id = "body-bench-" + std::to_string(counter++) + "-" + std::to_string(::getpid());
    std::string date = orla::SignTimestamp(orla::Clock::now());
    std::string where = wireQuery.empty() ? path : path + "?" + wireQuery;
    std::string request = method + " " + where + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    request += std::string(orla::requestIdHeader) + ": " + id + "\r\n";
    request += std::string(orla::dateHeader) + ": " + date + "\r\n";
    request += std::string(orla::authorizationHeader) + ": " +
               orla::SignWithTimestamp(body, id, target.ak, target.sk, date, wireQuery) + "\r\n";
    request += "Regionid: " + target.region + "\r\n";
    request += framing.empty() ? "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" : framing + "\r\n";
    return request;
}

// Sends a request (its head, then its body) and reads the reply to its end; empty when the
// connection failed before any reply came.
std::string exchange(int port, const std::string& head, const std::string& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("cannot connect");
    // A refusal may come before the body is out: sending stops then, and the reply is read.
    for (const std::string* part : {&head, &body}) {
        for (std::size_t sent = 0; sent < part->size();) {
            ssize_t n = ::send(fd, part->data() + sent, part->size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    }
    std::string reply;
    char buffer[16384];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return reply;
}

// The value of a JSON text member in a reply, found by its name; empty when absent.
std::string member(const std::string& reply, const std::string& name) {
    std::string key = "\"" + name + "\":\"";
    auto at = reply.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return reply.substr(at, reply.find('"', at) - at);
}

// "STATUS CODE" of a reply.
std::string outcome(const std::string& reply) {
    if (reply.rfind("HTTP/1.1 ", 0) != 0) return "no reply";
    return reply.substr(9, 3) + " " + member(reply, "code");
}

std::string call(const Target& target, const std::string& path, const std::string& body) {
    std::string reply = exchange(target.port, signedRequest(target, "POST", path, "", body), body);
    if (reply.find("\"code\":\"OK\"") == std::string::npos) die(path + " failed: " + reply);
    return reply;
}

// Access-log records as the bench makes them, to `bytes` or a little past.
std::string records(std::size_t bytes) {
    static const char* const paths[] = {"/api/users", "/api/orders", "/api/cart", "/health", "/static/app.js"};
    static const int statuses[] = {200, 200, 200, 404, 500};
    std::string out;
    out.reserve(bytes + 256);
    for (long long n = 0; out.size() < bytes; ++n) {
        int status = statuses[n % 5];
        const char* path = paths[(n / 5) % 5];
        long long ms = 1714521600000LL + n * 86;
        char line[256];
        std::snprintf(line, sizeof line,
                      R"({"time":%lld.%03lld,"level":"%s","status":%d,"path":"%s","latency":%lld,"msg":"GET %s %d in %lld ms"})"
                      "\n",
                      ms / 1000, ms % 1000, status >= 500 ? "error" : "info", status, path, n % 1000, path, status,
                      n % 1000);
        out += line;
    }
    return out;
}

// The body in chunks of 64 KiB, as chunked transfer coding sends it.
std::string chunked(const std::string& body) {
    std::string out;
    constexpr std::size_t piece = 64 * 1024;
    char size[32];
    for (std::size_t at = 0; at < body.size(); at += piece) {
        std::size_t part = std::min(piece, body.size() - at);
        std::snprintf(size, sizeof size, "%zx\r\n", part);
        out.append(size).append(body, at, part).append("\r\n");
    }
    return out + "0\r\n\r\n";
}

// The body compressed with gzip.
std::string gzipped(const std::string& body) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        die("cannot start gzip");
    }
    std::string out(deflateBound(&stream, body.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) die("cannot gzip the body");
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) die("usage: ravix_local_body_bench PORT AK SK REGION CLIENTS MIB");
    Target target{std::atoi(argv[1]), argv[2], argv[3], argv[4]};
    const int clients = std::atoi(argv[5]);
    const std::size_t bytes = static_cast<std::size_t>(std::atoll(argv[6])) * 1024 * 1024;

    const std::string name = "bodies-" + std::to_string(::getpid());  // each run a unit of its own
    std::string project =
        member(call(target, "/v1/project/create", R"({"projectName":")" + name + R"("})"), "projectCode");
    std::string unit = member(call(target, "/v1/unit/create",
                                   R"({"projectCode":")" + project + R"(","unitName":"bodies"})"),
                              "unitCode");
    call(target, "/v1/index/createIndex",
         R"({"projectCode":")" + project + R"(","unitCode":")" + unit +
             R"(","fullTextIndex":true,"fields":[{"fieldName":"status","dataType":"double"},)"
             R"({"fieldName":"latency","dataType":"double"},{"fieldName":"path","dataType":"text"},)"
             R"({"fieldName":"level","dataType":"text"}]})");

    std::string body = records(bytes);
    body.resize(body.rfind('\n', bytes - 1) + 1);  // whole lines, at most the size asked for
    const std::string query = "unitCode=" + unit;
    const char* framingName = std::getenv("FRAMING");
    const std::string framing = framingName ? framingName : "length";
    std::string head, wire;
    if (framing == "length") {
        wire = body;
    } else if (framing == "chunked") {
        wire = chunked(body);
        head = "Transfer-Encoding: chunked\r\n";
    } else if (framing == "gzip") {
        wire = gzipped(body);
        head = "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(wire.size()) + "\r\n";
    } else {
        die("FRAMING must be length, chunked or gzip, got " + framing);
    }

    std::mutex mutex;
    std::map<std::string, int> outcomes;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            std::string reply = exchange(
                target.port, signedRequest(target, "POST", "/v1/local/putLogs", query, body, head), wire);
            std::lock_guard lock(mutex);
            ++outcomes[outcome(reply)];
        });
    }
    for (auto& thread : threads) thread.join();
    std::printf("%d bodies of %zu bytes (%s, %zu bytes sent):", clients, body.size(), framing.c_str(), wire.size());
    for (const auto& [what, count] : outcomes) std::printf(" %d x %s;", count, what.c_str());
    std::printf("\n");
    return 0;
}
