#pragma once
// An in-process ravix-local on a free loopback port, and a client that signs like ravix does.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "local/storage/db.h"
#include "local/wire/server.h"
#include "local/api/front.h"
#include "local/api/service.h"
#include "orla/sign.h"
#include "local/succeeded.h"
#include "support/signed_headers.h"
#include "support/temp_dir.h"

namespace local::testing {

// One reply: HTTP status and the parsed envelope (null when the body was not JSON).
struct Answer {
    int status = 0;
    Json envelope;
    httplib::Headers headers;  // over a socket only

    std::string code() const { return envelope.is_object() ? envelope.value("code", std::string()) : ""; }
    // A copy, so that looking up a member it lacks yields null instead of stopping the test.
    Json data() const { return envelope.is_object() && envelope.contains("data") ? envelope["data"] : Json(); }
};

// Signs each request as the client does: query pairs sorted and escaped, body hashed, ids fresh.
// It sends over a socket, or, given the service's handler, hands each request to it in process,
// as the front does once a request has arrived whole.
class SignedClient {
public:
    SignedClient(int port, std::string ak, std::string sk, std::string region, RequestHandler* inProcess = nullptr)
        : http_("127.0.0.1", port), ak_(std::move(ak)), sk_(std::move(sk)), region_(std::move(region)),
          inProcess_(inProcess), origin_("http://127.0.0.1:" + std::to_string(port)) {
        http_.set_url_encode(false);  // the query is already encoded, as the client sends it
    }

    Answer get(const std::string& path, orla::QueryPairs query = {}) {
        return send("GET", path, orla::CanonicalQuery(std::move(query)), "");
    }
    Answer post(const std::string& path, const Json& body) { return send("POST", path, "", body.dump()); }
    Answer postText(const std::string& path, const std::string& body) { return send("POST", path, "", body); }

    // One signed request with the query as it goes on the wire; a fresh request id unless one is given.
    Answer send(const std::string& method, const std::string& path, const std::string& wireQuery,
                const std::string& body, std::string id = "") {
        auto headers = testsupport::signedHeaders({ak_, sk_, region_}, body, wireQuery, std::move(id));
        headers.insert(extra_.begin(), extra_.end());
        std::string target = wireQuery.empty() ? path : path + "?" + wireQuery;
        if (inProcess_) return answerInProcess(method, path, target, headers, body);
        auto result = method == "GET" ? http_.Get(target, headers)
                                      : http_.Post(target, headers, body, "application/json");
        if (!result) return {};
        return {result->status, Json::parse(result->body, nullptr, false), result->headers};
    }

    // The bytes of a signed request as they go on the wire, for tests that drive a raw socket.
    std::string rawRequest(const std::string& method, const std::string& path, orla::QueryPairs query,
                           const std::string& body) {
        static std::atomic<int> counter{0};
        std::string id = "raw-" + std::to_string(counter++) + "-" + std::to_string(::getpid());
        std::string wireQuery = orla::CanonicalQuery(std::move(query));
        std::string date = orla::SignTimestamp(orla::Clock::now());
        std::string target = wireQuery.empty() ? path : path + "?" + wireQuery;
        return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nVarno-Qel-Request-Id: " + id +
               "\r\nQel-Date: " + date +
               "\r\nQel-Authorization: " + orla::SignWithTimestamp(body, id, ak_, sk_, date, wireQuery) +
               "\r\nRegionid: " + region_ + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    }

    // Sends this header with every request too (such as a Host of the client's choosing).
    void addHeader(const std::string& name, const std::string& value) { extra_.emplace(name, value); }

private:
    Answer answerInProcess(const std::string& method, const std::string& path, const std::string& target,
                           const httplib::Headers& headers, const std::string& body) {
        HeaderList list(headers.begin(), headers.end());
        WireRequest request{method, path, target, list, body, origin_, nullptr};
        WireReply reply = inProcess_->answer(request);
        return {reply.status, Json::parse(reply.body, nullptr, false), {}};
    }

    httplib::Client http_;
    std::string ak_, sk_, region_;
    httplib::Headers extra_;
    RequestHandler* inProcess_;
    std::string origin_;
};

// A running service over a database file in a temporary directory.
class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        EXPECT_TRUE(Succeeded(keys.add(AccessKey{"AK1", "SK1", {"r1", "r2"}, "tenant-a"})));
        EXPECT_TRUE(Succeeded(keys.add(AccessKey{"AK2", "SK2", {"r1"}, "tenant-b"})));
        start();
    }
    void TearDown() override { stop(); }

    void start() {
        auto opened = Database::open((dir.path() / "state.db").string());
        ASSERT_TRUE(opened.ok()) << opened.error();
        db = std::move(*opened);
        downloadOptions.directory = dir.path() / "downloads";
        auto started = Downloads::open(*db, downloadOptions);
        ASSERT_TRUE(started.ok()) << started.error();
        downloads = std::move(*started);
        if (minFreeBytes > 0) room = std::make_unique<DiskRoom>(*db, minFreeBytes);
        service = std::make_unique<Service>(*db, keys, *downloads, [] { return Authenticator::Clock::now(); },
                                            ServiceLimits{.requestsPerKey = defaultRequestsPerKey, .room = room.get(), .intake = intake, .collect = CollectLimits{},
                                                          .metrics = metrics, .metricsFromAnywhere = metricsFromAnywhere});
        front = std::make_unique<ServiceFront>(*service);
        listen.metrics = metrics;
        auto bound = LocalServer::bind(listen, *front);
        ASSERT_TRUE(bound.ok()) << bound.error();
        server = std::move(*bound);
        runner = std::thread([this] { server->run(); });
    }
    void stop() {
        if (!server) return;
        server->stop();
        runner.join();
        server.reset();
        front.reset();
        service.reset();
        room.reset();
        downloads.reset();
        EXPECT_TRUE(Succeeded(db->close()));
        db.reset();
    }

    // A client of the service: in process when the fixture says so, else over a socket.
    SignedClient client(const std::string& ak = "AK1", const std::string& region = "r1") {
        return SignedClient(server->port(), ak, ak == "AK1" ? "SK1" : "SK2", region,
                            callsInProcess ? front.get() : nullptr);
    }
    // A client over a socket, for what only the front does (framing, limits, headers of its own).
    SignedClient socketClient(const std::string& ak = "AK1", const std::string& region = "r1") {
        return SignedClient(server->port(), ak, ak == "AK1" ? "SK1" : "SK2", region);
    }

    // How the server listens; set before start().
    static ListenOptions testListenOptions() {
        ListenOptions options;
        options.port = 0;
        options.accessLog = false;
        options.maxBodyBytes = 64 * 1024;
        return options;
    }

    bool callsInProcess = false;  // set by fixtures that test the service without its transport
    testsupport::TempDir dir;
    ListenOptions listen = testListenOptions();
    KeyRing keys;
    std::unique_ptr<Database> db;
    DownloadOptions downloadOptions;  // set before start(); the directory is made inside `dir`
    std::uint64_t minFreeBytes = 0;   // set before start(); 0: additions are never refused for room
    std::unique_ptr<DiskRoom> room;
    IntakeStatusSource intake;        // set before start(): what the syslog listeners say
    ServerMetrics* metrics = nullptr;  // set before start(): where the server counts, for /metrics
    bool metricsFromAnywhere = false;  // set before start()
    std::unique_ptr<Downloads> downloads;
    std::unique_ptr<Service> service;
    std::unique_ptr<ServiceFront> front;
    std::unique_ptr<LocalServer> server;
    std::thread runner;
};

}  // namespace local::testing
