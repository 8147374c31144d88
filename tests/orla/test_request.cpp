// The signed transport end to end: what reaches a local server, what comes back, and how each
// failure reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "orla/http_client.h"
#include "orla/request.h"
#include "support/process.h"
#include "support/recording_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using orla::HeaderMap;
using orla::QueryPairs;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::RecordedRequest;
using testsupport::RecordingServer;
using testsupport::RequestHandler;

constexpr std::string_view kAk = "test-ak";
constexpr std::string_view kSk = "test-sk-secret";
constexpr std::string_view kJson = "application/json";

// Sent as "Regionid", since header names are put into canonical form on the way out.
const HeaderMap kRegion{{"regionId", "cn-test-1"}};

// Every test runs in its own directory, so the audit log lands there.
class RequestTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    testsupport::ScopedWorkingDir inDir{dir.path()};
    // Declared last, so it is destroyed first, while the test's directory is still in place.
    RecordingServer server;

    // GetHttp returns a single string that is either the reply body or the failure text, such as
    // Get "<url>": <cause>. Tests tell the two apart by content; orla::Send keeps them separate.
    std::string get(const QueryPairs& query, std::string_view path = "/v1/project/page",
                    const HeaderMap& headers = kRegion) {
        return orla::GetHttp(kJson, server.endpoint() + std::string(path), kAk, kSk, headers,
                             query);
    }
    std::string post(std::string_view body, std::string_view path = "/v1/project/create") {
        return orla::PostHttp(kJson, server.endpoint() + std::string(path), body, kAk, kSk, kRegion,
                              {});
    }
    RecordedRequest onlyRequest() const {
        auto records = server.requests();
        EXPECT_EQ(records.size(), 1u);
        // The expectation above does not end the test, so an empty list must be handled here:
        // front() on it would be undefined behaviour.
        return records.empty() ? RecordedRequest{} : records.front();
    }
};

// Repeated headers are listed as often as they occur, so comparing the sorted list also catches a
// header sent twice.
std::vector<std::string> headerNames(const RecordedRequest& record) {
    std::vector<std::string> names;
    for (const auto& [name, value] : record.headers) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

std::string gzip(const std::string& plain) {
    z_stream stream{};
    // 15 + 16: a gzip wrapper around the deflate stream.
    EXPECT_EQ(deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY),
              Z_OK);
    // deflateBound gives the most the output can need, so one deflate call with Z_FINISH can
    // complete the stream. The buffer is then cut down to total_out, the bytes really produced.
    std::string packed(deflateBound(&stream, plain.size()) + 32, '\0');
    // zlib's next_in is not const by default although the input is only read, hence the
    // const_cast.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(packed.data());
    stream.avail_out = static_cast<uInt>(packed.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    packed.resize(stream.total_out);
    deflateEnd(&stream);
    return packed;
}

// A port on 127.0.0.1 that nothing listens on: bound once to learn a free number, then closed.
int closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // The port stays zero from the initialiser, which asks the system to pick a free one;
    // getsockname then overwrites the address with the choice. As nothing ever listens on it, a
    // connection is refused. The number is not reserved once the socket is closed, so it should be
    // used right away.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Answers one connection with a fixed reply written straight to the socket and hangs up;
// keeps the request head exactly as it came off the wire. Over TLS it hangs up with or without
// close_notify.
class RawOnceServer {
public:
    // In each constructor start() comes last, because the thread it launches reads the reply, the
    // pieces and the TLS settings without a lock.
    explicit RawOnceServer(std::string reply) : reply_(std::move(reply)) { start(); }
    // Sends the reply piece by piece with a pause after each.
    RawOnceServer(std::vector<std::string> pieces, std::chrono::milliseconds pause)
        : pieces_(std::move(pieces)), pause_(pause) {
        start();
    }
    // `maxVersion` caps the TLS versions the server speaks (0: any).
    RawOnceServer(std::string reply, const testsupport::TlsIdentity& identity, bool closeNotify,
                  int maxVersion = 0)
        : reply_(std::move(reply)), closeNotify_(closeNotify) {
        tls_.reset(SSL_CTX_new(TLS_server_method()));
        SSL_CTX_set_max_proto_version(tls_.get(), maxVersion);
        BIO* certificate = BIO_new_mem_buf(identity.certificatePem.data(),
                                           static_cast<int>(identity.certificatePem.size()));
        BIO* key = BIO_new_mem_buf(identity.keyPem.data(), static_cast<int>(identity.keyPem.size()));
        X509* cert = PEM_read_bio_X509(certificate, nullptr, nullptr, nullptr);
        EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
        EXPECT_EQ(SSL_CTX_use_certificate(tls_.get(), cert), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey(tls_.get(), pkey), 1);
        // The context holds its own references to the certificate and the key after the two calls
        // above, so the local ones are released here. The memory BIOs read straight from the
        // identity's strings, which are needed only until the parsing is done.
        X509_free(cert);
        EVP_PKEY_free(pkey);
        BIO_free(certificate);
        BIO_free(key);
        start();
    }
    ~RawOnceServer() {
        // serveOnce() blocks in accept(), so a server that nobody connects to would hold the test
        // here for good. The listener is closed after the join because the thread uses it until
        // then.
        if (thread_.joinable()) thread_.join();
        close(listener_);
    }
    std::string url(std::string_view path) const {
        // Whether tls_ is set decides the scheme here and the handshake in serveOnce(), so the two
        // cannot disagree. An empty path gives a bare endpoint, as the command-line test needs.
        return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_) +
               std::string(path);
    }
    // The request line and headers received; waits for the one connection to end.
    const std::string& requestHead() {
        // head_ is filled by the server thread without a lock, and the join is what makes reading
        // it here well defined. Call this after the request was made, or it waits for a connection
        // that does not come. The destructor then finds nothing left to join.
        if (thread_.joinable()) thread_.join();
        return head_;
    }

private:
    void start() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // Listening starts before the thread does, so once the constructor returns a client can
        // connect even if accept() has not been reached: the system queues the connection. The
        // port is also stored by then, which url() relies on.
        listen(listener_, 1);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serveOnce(); });
    }
    void serveOnce() {
        int connection = accept(listener_, nullptr, nullptr);
        if (connection < 0) return;
        SSL* ssl = nullptr;
        if (tls_) {
            ssl = SSL_new(tls_.get());
            SSL_set_fd(ssl, connection);
            // A client that refuses the certificate or the protocol version ends the handshake
            // here. No reply is written, and the one connection is used up all the same.
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                close(connection);
                return;
            }
        }
        char buffer[4096];
        // Reads up to the blank line that ends the headers and does not wait for a body. A read
        // may bring the first body bytes along, and they stay in head_. If the client hangs up
        // early the loop ends, but the reply is still written.
        while (head_.find("\r\n\r\n") == std::string::npos) {
            int got = ssl ? SSL_read(ssl, buffer, sizeof buffer)
                          : static_cast<int>(read(connection, buffer, sizeof buffer));
            if (got <= 0) break;
            head_.append(buffer, static_cast<std::size_t>(got));
        }
        if (ssl) {
            SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
            // SSL_shutdown sends close_notify. Without it the client sees the TCP connection end
            // with no word from TLS, which is what the close_notify test needs.
            if (closeNotify_) SSL_shutdown(ssl);
            SSL_free(ssl);
        } else if (pieces_.empty()) {
            ssize_t sent = write(connection, reply_.data(), reply_.size());
            (void)sent;
        } else {
            for (const std::string& piece : pieces_) {
                // The client may have hung up at its time limit while pieces are still due.
                // MSG_NOSIGNAL turns that into an error return; a plain write would raise SIGPIPE
                // and end the whole test program.
                if (send(connection, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
                std::this_thread::sleep_for(pause_);
            }
        }
        close(connection);
    }

    struct ContextFree {
        void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    };
    std::string reply_;
    std::vector<std::string> pieces_;
    std::chrono::milliseconds pause_{0};
    // Empty for a plain server.
    std::unique_ptr<SSL_CTX, ContextFree> tls_;
    bool closeNotify_ = false;
    std::string head_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

using testsupport::ScopedEnv;

TEST(RequestTextTest, EndpointNormalisation) {
    struct Case {
        std::string_view endpoint;
        std::string_view expected;
    };
    const Case cases[] = {
        {"log.example.com", "https://log.example.com"},
        {"http://log.example.com", "http://log.example.com"},
        {"https://log.example.com/", "https://log.example.com/"},
        {"HTTP://log.example.com", "https://HTTP://log.example.com"},
        {"Https://log.example.com", "https://Https://log.example.com"},
        {"ftp://log.example.com", "https://ftp://log.example.com"},
        {"", "https://"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orla::NormalizeEndpoint(c.endpoint), c.expected) << "endpoint " << c.endpoint;
    }
}

TEST(RequestTextTest, CanonicalHeaderNames) {
    struct Case {
        std::string_view name;
        std::string_view expected;
    };
    // The first letter and each letter after a hyphen become upper case and the rest lower case,
    // so the inner capital of "regionId" is lost. A part that starts with a digit has nothing to
    // raise: "1abc-def" becomes "1abc-Def".
    const Case cases[] = {
        {"regionId", "Regionid"}, {"varno-qel-request-id", "Varno-Qel-Request-Id"},
        {"QEL-DATE", "Qel-Date"}, {"x--y", "X--Y"},
        {"1abc-def", "1abc-Def"}, {"-lead", "-Lead"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orla::CanonicalHeaderName(c.name), c.expected) << "name " << c.name;
    }
}

TEST(RequestTextTest, RequestIdsAreFreshLowerCaseUuidShapes) {
    // The pattern checks length, hyphens and lower case, not the version or variant digits of a
    // UUID.
    const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    std::string first = orla::NewRequestId();
    std::string second = orla::NewRequestId();
    EXPECT_TRUE(std::regex_match(first, shape)) << first;
    EXPECT_TRUE(std::regex_match(second, shape)) << second;
    EXPECT_NE(first, second);
}

TEST(RequestTextTest, PlainQueryKeepsOrderAndValues) {
    EXPECT_EQ(orla::PlainQuery({}), "");
    // Nothing is escaped or sorted here, so "a&b=c d" can no longer be told from two parameters.
    // What goes on the wire is a different form, sorted and escaped, as the signed-request tests
    // show.
    EXPECT_EQ(orla::PlainQuery({{"pageSize", "10"}, {"name", "a&b=c d"}, {"empty", ""}}),
              "pageSize=10&name=a&b=c d&empty=");
}

TEST_F(RequestTest, GetCarriesSignedHeadersAndNoBody) {
    std::string reply = get({{"pageSize", "10"}, {"pageNum", "1"}});
    EXPECT_EQ(reply, R"({"code":0})");

    RecordedRequest record = onlyRequest();
    EXPECT_EQ(record.method, "GET");
    // The parameters were given the other way round; "pageNum" comes first because 'N' sorts
    // before 'S'.
    EXPECT_EQ(record.target, "/v1/project/page?pageNum=1&pageSize=10");
    EXPECT_EQ(record.body, "");
    // verifySignature returns nothing when the signature is right and otherwise a value that the
    // failed check prints.
    EXPECT_EQ(verifySignature(record, kAk, kSk), std::nullopt);
    // Exactly the named headers plus those an HTTP client must add: no Accept, no Expect,
    // no Content-Length on a GET.
    EXPECT_EQ(
        headerNames(record),
        (std::vector<std::string>{"Accept-Encoding", "Content-Type", "Host", "Qel-Authorization",
                                  "Qel-Date", "Regionid", "User-Agent", "Varno-Qel-Request-Id"}));
    EXPECT_EQ(record.header("Content-Type"), "application/json");
    EXPECT_EQ(record.header("Regionid"), "cn-test-1");
    EXPECT_EQ(record.header("Accept-Encoding"), "gzip");
    EXPECT_THAT(record.header("User-Agent"), StartsWith("ravix-sdk/"));
    EXPECT_TRUE(std::regex_match(record.header("Qel-Date"), std::regex("\\d{8}T\\d{6}Z")));
    // The header names the two signed headers. The signature is 43 base64 characters and one pad,
    // 44 in all, which decode to 32 bytes, the size of a SHA-256 digest.
    EXPECT_TRUE(std::regex_match(record.header("Qel-Authorization"),
                                 std::regex("test-ak Headers=varno-qel-request-id;qel-date "
                                            "Signature=[A-Za-z0-9+/]{43}=")));
}

TEST_F(RequestTest, QueryIsSortedByRawTextAndEachValueEscapedWhole) {
    struct Case {
        QueryPairs query;
        std::string_view target;
    };
    // Sorting works on the joined text "name=value", not on the name alone: "a1=x" precedes "a=x"
    // because '1' is smaller than '='. A sort by name would put "a" first. In values a space
    // becomes '+', '*' becomes %2A, and "~-_." pass unchanged. Without parameters there is no
    // question mark.
    const Case cases[] = {
        {{{"a", "x"}, {"a1", "x"}}, "/q?a1=x&a=x"},
        {{{"projectName", "a&b=c"}}, "/q?projectName=a%26b%3Dc"},
        {{{"query", "level:error *"}, {"b", "~-_."}}, "/q?b=~-_.&query=level%3Aerror+%2A"},
        {{{"logUnit", ""}}, "/q?logUnit="},
        {{}, "/q"},
    };
    for (const Case& c : cases) {
        std::size_t before = server.requestCount();
        EXPECT_EQ(get(c.query, "/q"), R"({"code":0})");
        // Fatal on purpose: if no new request had arrived, back() would be the record of the
        // previous row.
        ASSERT_EQ(server.requestCount(), before + 1);
        RecordedRequest record = server.requests().back();
        EXPECT_EQ(record.target, c.target);
        EXPECT_EQ(verifySignature(record, kAk, kSk), std::nullopt) << c.target;
    }
}

TEST_F(RequestTest, PostBodyArrivesByteForByteWithItsLength) {
    // The empty body must still announce a length of 0. The second holds literal backslash
    // sequences that must not be decoded or written anew. The third has a byte that is not UTF-8
    // and a NUL; its explicit length of 13 keeps the NUL and ends the body at the carriage return.
    const std::string bodies[] = {
        "",
        R"({"description":"\u003cweb\u003e","projectName":"web"})",
        std::string("raw \xff\x00 bytes\r\n", 13),
    };
    for (const std::string& body : bodies) {
        std::size_t before = server.requestCount();
        EXPECT_EQ(post(body), R"({"code":0})");
        ASSERT_EQ(server.requestCount(), before + 1);
        RecordedRequest record = server.requests().back();
        EXPECT_EQ(record.method, "POST");
        EXPECT_EQ(record.target, "/v1/project/create");
        EXPECT_EQ(record.body, body);
        EXPECT_EQ(record.header("Content-Length"), std::to_string(body.size()));
        EXPECT_EQ(record.header("Content-Type"), "application/json");
        // An Expect header would ask the server to approve the headers first, and the client would
        // hold the body back meanwhile.
        EXPECT_EQ(record.headerCount("Expect"), 0u);
        EXPECT_EQ(verifySignature(record, kAk, kSk), std::nullopt);
    }
}

TEST_F(RequestTest, EveryRequestHasItsOwnId) {
    get({});
    post("{}");
    auto records = server.requests();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].header("Varno-Qel-Request-Id"), records[1].header("Varno-Qel-Request-Id"));
}

TEST_F(RequestTest, ExtraHeaderWithAFixedHeadersNameBecomesASecondLine) {
    get({}, "/v1/x", HeaderMap{{"regionId", "r"}, {"content-type", "text/plain"}});
    RecordedRequest record = onlyRequest();
    EXPECT_EQ(record.headerCount("Content-Type"), 2u);
    // Entries with equal names keep their order of insertion, so `first` is the fixed header and
    // the caller's own follows it.
    auto [first, last] = record.headers.equal_range("Content-Type");
    EXPECT_EQ(first->second, "application/json");
    EXPECT_EQ(std::next(first)->second, "text/plain");
    EXPECT_EQ(verifySignature(record, kAk, kSk), std::nullopt);
}

TEST_F(RequestTest, RepliesOfEveryStatusComeBackUnchanged) {
    struct Case {
        int status;
        std::string body;
    };
    // An HTTP status alone is no failure to GetHttp: the body comes back for 500 as for 200.
    // Trailing blanks, an empty body and a byte that is not valid UTF-8 must survive too.
    const Case cases[] = {
        {500, R"({"code":500,"message":"internal error"})"},
        {404, "not found \n  "},
        {200, ""},
        {403, std::string("\xe4\xb8\xad\xff", 4)},
    };
    for (const Case& c : cases) {
        server.setReply(c.status, c.body, {{"Content-Type", "text/plain"}});
        EXPECT_EQ(get({}), c.body) << "status " << c.status;
    }
}

TEST_F(RequestTest, GzipReplyIsDecoded) {
    std::string plain;
    for (int i = 0; plain.size() < 200000; ++i) plain += R"({"line":)" + std::to_string(i) + "}\n";
    std::string packed = gzip(plain);
    // Makes sure the reply on the wire is much smaller than the text, so that the test cannot pass
    // on data that was hardly compressed.
    ASSERT_LT(packed.size(), plain.size() / 4);
    // The lambda holds `packed` by reference, which works because get() has returned before the
    // string goes out of scope.
    server.setHandler([&packed](const httplib::Request&, httplib::Response& response) {
        response.set_header("Content-Encoding", "gzip");
        // A type httplib does not compress again.
        response.set_content(packed, "application/octet-stream");
    });
    EXPECT_EQ(get({}), plain);
    EXPECT_EQ(onlyRequest().header("Accept-Encoding"), "gzip");
}

TEST_F(RequestTest, LargeReplyArrivesWhole) {
    std::string big(20 * 1024 * 1024, 'x');
    // One letter per 4096 bytes changes along the text (offset 0 is 'a', offset 4096 is 'o', as
    // 4096 % 26 is 14), so a lost or swapped block shows even when the total size is right.
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
    server.setReply(200, big, {{"Content-Type", "application/octet-stream"}});
    std::string reply = get({});
    EXPECT_EQ(reply.size(), big.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 20 MiB.
    EXPECT_TRUE(reply == big);
}

// Redirects /hop/N → /hop/N+1 while N < hops; /hop/hops answers "arrived".
void serveRedirectChain(RecordingServer& server, int hops) {
    server.setHandler([hops](const httplib::Request& request, httplib::Response& response) {
        // The hop number is what follows the last slash of the path. The query is not part of
        // request.path, so "/hop/0?q=1" gives 0.
        int hop = std::stoi(request.path.substr(request.path.rfind('/') + 1));
        if (hop < hops) {
            response.set_redirect("/hop/" + std::to_string(hop + 1), 302);
        } else {
            response.set_content("arrived " + std::to_string(hop), "text/plain");
        }
    });
}

TEST_F(RequestTest, NineRedirectsAreFollowed) {
    // Hops 0 to 8 answer with a redirect and hop 9 with the text: nine redirects, ten requests.
    serveRedirectChain(server, 9);
    EXPECT_EQ(get({{"q", "1"}}, "/hop/0"), "arrived 9");
    EXPECT_EQ(server.requestCount(), 10u);
}

TEST_F(RequestTest, TheTenthRedirectIsRefused) {
    serveRedirectChain(server, 10);
    // The failure quotes the URL of the first request with its query, not the hop at which it
    // stopped. The redirect sent by /hop/9 is the tenth, so /hop/10 is not asked for and the
    // server again counts ten requests.
    EXPECT_EQ(get({{"q", "1"}}, "/hop/0"),
              "Get \"" + server.endpoint() + "/hop/0?q=1\": stopped after 10 redirects");
    auto records = server.requests();
    ASSERT_EQ(records.size(), 10u);
    EXPECT_EQ(records.back().path, "/hop/9");
}

TEST_F(RequestTest, TheOutcomeKeepsTheFinalReplysStatusOrTheFailuresMessage) {
    server.setHandler([](const httplib::Request& request, httplib::Response& response) {
        if (request.path == "/moved") {
            response.set_redirect("/gone", 301);
        } else {
            response.status = request.path == "/gone" ? 404 : 500;
            response.set_content("at " + request.path, "text/plain");
        }
    });
    std::string closed = "http://127.0.0.1:" + std::to_string(closedPort()) + "/x";
    struct Case {
        std::string url;
        int status;             // 0: no reply
        std::string expected;   // the body, or the failure's message
    };
    // The redirect row shows that the status is that of the last reply, 404, not the 301 on the
    // way. The last two rows get no HTTP reply at all; the final one is refused for its scheme
    // before a connection is tried.
    const Case cases[] = {
        {server.endpoint() + "/broken", 500, "at /broken"},
        {server.endpoint() + "/moved", 404, "at /gone"},
        {closed, 0, "Get \"" + closed + "\": connect to 127.0.0.1:"},
        {"ftp://x/y", 0, "parse \"ftp://x/y\": unsupported protocol scheme \"ftp\""},
    };
    for (const Case& c : cases) {
        // Send reports a reply and a failure as different outcomes, unlike GetHttp, so a 500 with
        // a body can be told from a connection that failed.
        orla::Outcome outcome =
            orla::Send(orla::SignedRequest{"GET", kJson, c.url, {}, kAk, kSk, kRegion, {}});
        if (c.status != 0) {
            ASSERT_TRUE(outcome.ok()) << c.url << ": " << outcome.error().message;
            EXPECT_EQ(outcome->status, c.status) << c.url;
            EXPECT_EQ(outcome->body, c.expected) << c.url;
        } else {
            ASSERT_FALSE(outcome.ok()) << c.url;
            EXPECT_THAT(outcome.error().message, StartsWith(c.expected)) << c.url;
        }
    }
}

TEST_F(RequestTest, ClosedPortFailsWithMethodUrlAndCause) {
    std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/v1/project/page";
    std::string getReply = orla::GetHttp(kJson, url, kAk, kSk, kRegion, {{"pageNum", "1"}});
    EXPECT_THAT(getReply, StartsWith("Get \"" + url + "?pageNum=1\": "));
    // Leaves out the first letter so that the cause may be written with a capital or without.
    EXPECT_THAT(getReply, HasSubstr("onnect"));
    std::string postReply = orla::PostHttp(kJson, url, "{}", kAk, kSk, kRegion, {});
    EXPECT_THAT(postReply, StartsWith("Post \"" + url + "\": "));
    EXPECT_GT(postReply.size(), ("Post \"" + url + "\": ").size());
}

TEST_F(RequestTest, ReplyCutShortSaysHowMuchArrivedAndDropsIt) {
    // The head promises 100 bytes, 10 follow, and the server hangs up. The digits that did arrive
    // must not be returned as if they were the reply.
    RawOnceServer cut(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Content-Length: 100\r\n\r\n0123456789");
    std::string url = cut.url("/v1/project/list");
    EXPECT_EQ(orla::GetHttp(kJson, url, kAk, kSk, kRegion, {{"a", "1"}}),
              "Get \"" + url + "?a=1\": unexpected end of reply: 10 of 100 bytes received");
}

TEST_F(RequestTest, HeaderValuesThatCouldInjectHeadersAreRefusedBeforeSending) {
    struct Case {
        std::string_view ak;
        HeaderMap headers;
        std::string expected;
    };
    // Header names appear in the messages in canonical form, so "bad name" is reported as "Bad
    // name". The access key has a message of its own because the user gave it as a flag, not as a
    // header. The explicit lengths keep the NULs inside the strings, where a plain literal would
    // end.
    const Case cases[] = {
        {kAk,
         {{"regionId", "r1\r\nX-Injected: 1"}},
         R"(invalid header value for "Regionid": contains a line break or NUL)"},
        {kAk,
         {{"regionId", std::string("r1\0x", 4)}},
         R"(invalid header value for "Regionid": contains a line break or NUL)"},
        {"ak\nX-Injected: 1", kRegion, "invalid --ak: contains a line break or NUL"},
        {std::string_view("ak\0", 3), kRegion, "invalid --ak: contains a line break or NUL"},
        {kAk, {{"bad name", "v"}}, R"(invalid header name "Bad name")"},
        {kAk, {{"bad:name", "v"}}, R"(invalid header name "Bad:name")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orla::GetHttp(kJson, server.endpoint() + "/v1/x", c.ak, kSk, c.headers, {}),
                  c.expected);
        EXPECT_EQ(
            orla::PostHttp(kJson, server.endpoint() + "/v1/x", "{}", c.ak, kSk, c.headers, {}),
            c.expected);
    }
    // Neither the GET nor the POST of any row reached the server, so the check comes before the
    // sending.
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST(RequestWireTest, EmptyOrBlankHeaderValueIsStillSent) {
    // The recording server drops empty header values, so this one reads the raw wire. A blank
    // value reads as empty on the wire (surrounding white space is no part of a field value),
    // but the header itself must be there.
    for (std::string_view value : {"", " ", " \t "}) {
        // Made anew for each value because it serves a single connection.
        RawOnceServer raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        EXPECT_EQ(orla::GetHttp(kJson, raw.url("/v1/x"), kAk, kSk,
                                HeaderMap{{"regionId", std::string(value)}}, {}),
                  "ok");
        // The line break must follow the colon directly: no blank is sent for an empty value.
        // requestHead() waits for the server thread, so the head is complete when it is searched.
        EXPECT_THAT(raw.requestHead(), HasSubstr("\r\nRegionid:\r\n")) << "[" << value << "]";
    }
}

TEST(RequestUrlTest, UnparsableUrlsAreRefusedWithAMessage) {
    struct Case {
        std::string url;
        std::string expected;
    };
    // The expected texts are raw strings, so \x01 and \n in them are visible escapes: the message
    // shows control characters instead of passing them to the terminal. In the second row the
    // blank is looked for after the user part, and the message quotes the whole URL.
    const Case cases[] = {
        {"http://bad host/v1/x",
         R"(parse "http://bad host/v1/x": invalid character " " in host name)"},
        {"https://user@bad host:8080/v1/x",
         R"(parse "https://user@bad host:8080/v1/x": invalid character " " in host name)"},
        {"http://bad\x01host/v1/x",
         R"(parse "http://bad\x01host/v1/x": invalid control character in URL)"},
        {"http://host/v1/x\n", R"(parse "http://host/v1/x\n": invalid control character in URL)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orla::GetHttp(kJson, c.url, kAk, kSk, kRegion, {}), c.expected);
    }
}

TEST_F(RequestTest, EnvironmentProxyIsIgnored) {
    // Nothing listens at this proxy, so a client that obeyed one of the variables would return a
    // connection error instead of the server's reply.
    std::string deadProxy = "http://127.0.0.1:" + std::to_string(closedPort());
    for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
        setenv(name, deadProxy.c_str(), 1);
    }
    std::string reply = get({});
    // Removed before the checks, so that later tests in this process do not inherit them.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(name);
    EXPECT_EQ(reply, R"({"code":0})");
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(RequestTest, SelfSignedCertificateIsRejected) {
    RecordingServer tlsServer{testsupport::SelfSignedTls{}};
    std::string url = tlsServer.endpoint() + "/v1/project/list";
    std::string reply = orla::GetHttp(kJson, url, kAk, kSk, kRegion, {});
    EXPECT_THAT(reply, StartsWith("Get \"" + url + "\": "));
    EXPECT_THAT(reply, HasSubstr("certificate"));
    // The handshake fails before the request is written, so neither the headers nor the signature
    // reach a server whose certificate was not accepted.
    EXPECT_EQ(tlsServer.requestCount(), 0u);
}

TEST_F(RequestTest, OpenApiRequestPrintsTheUrlWithoutQueryAndLogsUrlThenReply) {
    server.setReply(200, R"({"code":0,"data":"answer"})");
    std::string reply;
    std::string printed = testsupport::captureStdout([&] {
        reply = orla::OpenApiRequest(kAk, kSk, server.endpoint() + "/", "get", kRegion,
                                     {{"pageSize", "10"}, {"pageNum", "1"}}, "ignored on GET",
                                     "/v1/project/page");
    });
    // The endpoint and the path are joined as they are. An endpoint ending in a slash therefore
    // gives "//v1", which is printed, logged, sent and signed that way.
    std::string url = server.endpoint() + "//v1/project/page";
    EXPECT_EQ(printed, "request url: " + url + "\n");
    EXPECT_EQ(reply, R"({"code":0,"data":"answer"})");

    RecordedRequest record = onlyRequest();
    EXPECT_EQ(record.target, "//v1/project/page?pageNum=1&pageSize=10");
    // The body argument is given to a "get" and dropped.
    EXPECT_EQ(record.body, "");
    EXPECT_EQ(verifySignature(record, kAk, kSk), std::nullopt);

    std::string log = testsupport::readFile(dir.path() / "request.log");
    // Two entries, "<time> - <text>\n": the URL without its query, then the reply.
    std::size_t urlAt = log.find(" - " + url + "\n");
    ASSERT_NE(urlAt, std::string::npos) << log;
    // The search starts at the URL's entry, so the test also proves the order: URL first, reply
    // after it.
    EXPECT_NE(log.find(" - " + reply + "\n", urlAt), std::string::npos) << log;
}

TEST_F(RequestTest, OnlyLowerCaseGetAndPostAreSent) {
    // The method is compared exactly, so even "GET" is not taken. The URL is printed and logged
    // before the method is looked at, and the result is an empty string, not an error text.
    for (std::string_view method : {"GET", "Post", "put", ""}) {
        std::string reply = "not called";
        std::string printed = testsupport::captureStdout([&] {
            reply = orla::OpenApiRequest(kAk, kSk, server.endpoint(), method, kRegion, {}, "{}",
                                         "/v1/project/create");
        });
        EXPECT_EQ(reply, "") << method;
        EXPECT_EQ(printed, "request url: " + server.endpoint() + "/v1/project/create\n");
    }
    EXPECT_EQ(server.requestCount(), 0u);
    // The empty reply is still logged after its URL, once per call.
    std::string log = testsupport::readFile(dir.path() / "request.log");
    std::string pair = " - " + server.endpoint() + "/v1/project/create\n";
    std::size_t pairs = 0;
    for (std::size_t at = log.find(pair); at != std::string::npos; at = log.find(pair, at + 1)) {
        // `pair` ends with its newline, so `next` is the start of the following entry. That
        // entry's first " - " must be followed directly by a line end, which means an empty text.
        // Four methods give four such pairs.
        std::size_t next = at + pair.size();
        EXPECT_EQ(log.substr(log.find(" - ", next), 4), " - \n") << log;
        ++pairs;
    }
    EXPECT_EQ(pairs, 4u) << log;
}

TEST_F(RequestTest, ACertificateTrustedThroughSslCertFileCarriesTheRequestForItsNameOnly) {
    RecordingServer tlsServer{testsupport::SelfSignedTls{}};
    ASSERT_TRUE(testsupport::writeFile(dir.path() / "ca.pem", tlsServer.certificatePem()));
    // Set while the process is running, so the variable has to be read when a request is made, not
    // once at the start. The guard puts the environment back when the test ends.
    ScopedEnv trust("SSL_CERT_FILE", (dir.path() / "ca.pem").string());

    EXPECT_EQ(orla::PostHttp(kJson, tlsServer.endpoint() + "/v1/project/create", "{}", kAk, kSk,
                             kRegion, {}),
              R"({"code":0})");
    ASSERT_EQ(tlsServer.requestCount(), 1u);
    EXPECT_EQ(verifySignature(tlsServer.requests().front(), kAk, kSk), std::nullopt);

    // The certificate names 127.0.0.1, not localhost.
    std::string other = "https://localhost:" + std::to_string(tlsServer.port()) + "/v1/x";
    // The certificate is trusted here, so what fails is the host name alone. The count below stays
    // at 1 because the request is not sent after the failed handshake.
    EXPECT_THAT(orla::GetHttp(kJson, other, kAk, kSk, kRegion, {}),
                StartsWith("Get \"" + other + "\": TLS handshake with localhost:" +
                           std::to_string(tlsServer.port()) +
                           ": certificate verify failed: hostname mismatch"));
    EXPECT_EQ(tlsServer.requestCount(), 1u);
}

TEST_F(RequestTest, WithoutSslCertFileARootIsFoundInTheHashedDirectoryThatSslCertDirNames) {
    // SSL_CERT_FILE must be absent so that the lookup goes through the directory.
    ScopedEnv noBundle("SSL_CERT_FILE", nullptr);  // whatever the shell that runs the tests has set
    RecordingServer tlsServer{testsupport::SelfSignedTls{}};
    BIO* text = BIO_new_mem_buf(tlsServer.certificatePem().data(),
                                static_cast<int>(tlsServer.certificatePem().size()));
    X509* certificate = PEM_read_bio_X509(text, nullptr, nullptr, nullptr);
    char hashed[16];
    // OpenSSL finds a root in such a directory by file name: the hash of the subject name as eight
    // hex digits, a dot and a counter starting at 0. That is ten characters and a NUL, which fit
    // into 16. Under another name the certificate would not be found.
    std::snprintf(hashed, sizeof hashed, "%08lx.0",
                  X509_NAME_hash_ex(X509_get_subject_name(certificate), nullptr, nullptr, nullptr));
    X509_free(certificate);
    BIO_free(text);
    std::filesystem::create_directory(dir.path() / "certs");
    std::filesystem::create_directory(dir.path() / "empty");
    ASSERT_TRUE(testsupport::writeFile(dir.path() / "certs" / hashed, tlsServer.certificatePem()));
    std::string url = tlsServer.endpoint() + "/v1/project/list";
    {
        // Its scope ends before the second block sets the same variable, so the two guards do not
        // overlap.
        ScopedEnv trust("SSL_CERT_DIR", (dir.path() / "certs").string());
        EXPECT_EQ(orla::GetHttp(kJson, url, kAk, kSk, kRegion, {}), R"({"code":0})");
    }
    {
        // Neither that directory nor the system's bundle holds the server's certificate.
        ScopedEnv trust("SSL_CERT_DIR", (dir.path() / "empty").string());
        EXPECT_THAT(orla::GetHttp(kJson, url, kAk, kSk, kRegion, {}),
                    HasSubstr("certificate verify failed"));
    }
    EXPECT_EQ(tlsServer.requestCount(), 1u);
}

TEST_F(RequestTest, TheSystemsOpenSslConfigurationStillApplies) {
    // A configuration that asks for TLS 1.3 at least, and a server that speaks 1.2 at most.
    testsupport::TlsIdentity identity = testsupport::selfSignedTlsIdentity();
    ASSERT_TRUE(testsupport::writeFile(dir.path() / "ca.pem", identity.certificatePem));
    ASSERT_TRUE(testsupport::writeFile(dir.path() / "openssl.cnf",
                                       "openssl_conf = init\n[init]\nssl_conf = ssl\n"
                                       "[ssl]\nsystem_default = policy\n"
                                       "[policy]\nMinProtocol = TLSv1.3\n"));
    struct Case {
        std::string_view name;
        testsupport::EnvOverrides env;
        std::string expected;
    };
    const std::string caFile = (dir.path() / "ca.pem").string();
    // Both rows trust the certificate and meet the same server, so the policy in OPENSSL_CONF is
    // the one difference. With at least 1.3 on one side and at most 1.2 on the other there is no
    // common version, and the handshake fails.
    const Case cases[] = {
        {"the system's configuration", {{"SSL_CERT_FILE", caFile}}, "response: ok\n"},
        {"a configuration asking for TLS 1.3",
         {{"SSL_CERT_FILE", caFile}, {"OPENSSL_CONF", (dir.path() / "openssl.cnf").string()}},
         "TLS handshake with 127.0.0.1:"},
    };
    for (const Case& c : cases) {
        RawOnceServer raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", identity, true,
                          TLS1_2_VERSION);
        // Run as a separate program because OpenSSL loads its configuration once per process, when
        // it is initialised; changing OPENSSL_CONF in this process would come too late.
        auto run = testsupport::runRavix({"project", "countProject", "--ak=A", "--sk=S",
                                          "--region_id=r", "--endpoint=" + raw.url("")},
                                         dir.path(), c.env);
        EXPECT_THAT(run.out, HasSubstr(c.expected)) << c.name;
    }
}

TEST_F(RequestTest, RedirectFromHttpsToHttpIsRefused) {
    RecordingServer tlsServer{testsupport::SelfSignedTls{}};
    ASSERT_TRUE(testsupport::writeFile(dir.path() / "ca.pem", tlsServer.certificatePem()));
    ScopedEnv trust("SSL_CERT_FILE", (dir.path() / "ca.pem").string());
    std::string plain = server.endpoint() + "/v1/project/create";
    tlsServer.setHandler([&plain](const httplib::Request&, httplib::Response& response) {
        // A 307 asks for the POST to be repeated with its body. The refusal is therefore about
        // leaving https, and the plain server's count of 0 shows that the body was not sent in
        // clear text.
        response.set_redirect(plain, 307);
    });
    std::string url = tlsServer.endpoint() + "/v1/project/create";
    EXPECT_EQ(orla::PostHttp(kJson, url, R"({"projectName":"web"})", kAk, kSk, kRegion, {}),
              "Post \"" + url + "\": refused a redirect from https to \"" + plain + "\"");
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(RequestTest, RedirectedPostIsRepeatedOnlyAfter307And308) {
    server.setHandler([](const httplib::Request& request, httplib::Response& response) {
        if (request.path == "/end") {
            response.set_content(request.method + " " + request.body, "text/plain");
        } else {
            // The path names the status: "/307" without its slash becomes 307.
            response.set_redirect("/end", std::stoi(request.path.substr(1)));
        }
    });
    struct Case {
        std::string_view path;
        std::string expected;
    };
    const Case cases[] = {
        {"/301", "GET "}, {"/302", "GET "}, {"/303", "GET "},
        {"/307", "POST {}"}, {"/308", "POST {}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(post("{}", c.path), c.expected) << c.path;
        RecordedRequest last = server.requests().back();
        // When the POST turns into a GET the body goes, and its length header must go with it. A
        // GET still announcing two bytes would leave the server waiting for them.
        EXPECT_EQ(last.headerCount("Content-Length"), c.expected == "GET " ? 0u : 1u) << c.path;
    }
}

TEST_F(RequestTest, RepliesPastTheLimitAreRefusedWhileTheyArrive) {
    constexpr std::size_t limit = 1000000;
    // The limit is read for each request, so setting it here governs all the rows below and ends
    // with the test.
    ScopedEnv bound("RAVIX_MAX_REPLY_BYTES", std::to_string(limit));
    const std::string tooLarge = "reply larger than 1000000 bytes";
    // A few hundred kB of gzip that would decode to 200 MB.
    const std::string bomb = gzip(std::string(200'000'000, 'a'));
    const std::string atLimit = gzip(std::string(limit, 'b'));
    struct Case {
        std::string_view name;
        RequestHandler handler;
        std::string expected;  // the whole reply, or the cause after the URL
        bool fails;
    };
    auto plain = [](std::size_t size) {
        // Takes the size by value: the handler runs after this factory has returned.
        return [size](const httplib::Request&, httplib::Response& response) {
            response.set_content(std::string(size, 'p'), "application/octet-stream");
        };
    };
    // `total` bytes of `fill` in chunks of at most 100000.
    auto chunked = [](std::size_t total, char fill) {
        return [total, fill](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider(
                "application/octet-stream", [total, fill](std::size_t offset, httplib::DataSink& sink) {
                    // httplib calls the provider again with the offset reached so far until done()
                    // is called. For 999999 bytes it sends nine pieces of 100000 and one of 99999.
                    // No total length is announced, so the client can only find out by counting.
                    if (offset >= total) {
                        sink.done();
                    } else {
                        std::string piece(std::min<std::size_t>(100000, total - offset), fill);
                        sink.write(piece.data(), piece.size());
                    }
                    return true;
                });
        };
    };
    auto packed = [](const std::string& body) {
        // Holds the body by reference, so it must be given strings that outlive the requests.
        // Those below are locals of the test and do.
        return [&body](const httplib::Request&, httplib::Response& response) {
            response.set_header("Content-Encoding", "gzip");
            response.set_content(body, "application/octet-stream");
        };
    };
    // Random bytes do not compress: their gzip form is longer than the limit though they decode
    // to less.
    std::string noise(limit - 100, '\0');
    // A constant seed, so every run compresses the same bytes.
    std::mt19937 random(20);
    for (char& byte : noise) byte = static_cast<char>(random());
    const std::string grown = gzip(noise);
    EXPECT_GT(grown.size(), limit);
    const std::string pastByOne = gzip(std::string(limit + 1, 'b'));
    // Empty gzip members decode to nothing: as many as the received-bytes bound holds, and one
    // more.
    const std::string emptyMember = gzip("");
    // The received bytes of a gzip reply have a bound of their own, somewhat above the limit so
    // that data which does not compress still fits: 1000000 + 125000 + 15625 + 65536 = 1206161.
    // The formula repeats the client's, and the expected message contains its result, so the two
    // must change together.
    constexpr std::size_t receivedBound = limit + limit / 8 + limit / 64 + 65536;
    // The division rounds down, so this many members stay within the bound and one more goes past
    // it. Their decoded size is 0 either way, which leaves the decoded limit no say in these two
    // rows.
    const std::size_t members = receivedBound / emptyMember.size();
    std::string fullOfEmpty;
    for (std::size_t i = 0; i < members; ++i) fullOfEmpty += emptyMember;
    const std::string pastWithEmpty = fullOfEmpty + emptyMember;
    // The limit itself is allowed and one byte more is not, for plain and for decoded replies
    // alike. A plain reply is measured as received; a gzip reply is measured by its decoded size
    // and, separately, by the bytes received.
    const Case cases[] = {
        {"plain at the limit", plain(limit), std::string(limit, 'p'), false},
        {"gzip longer than the limit, decoding to less", packed(grown), noise, false},
        {"gzip decoding to one byte past the limit", packed(pastByOne), tooLarge, true},
        {"gzip of empty members up to the received bound", packed(fullOfEmpty), "", false},
        {"gzip of empty members past the received bound", packed(pastWithEmpty),
         tooLarge + ": more than " + std::to_string(receivedBound) + " bytes of gzip received", true},
        {"plain past the limit", plain(limit + 1), tooLarge, true},
        {"gzip decoding to the limit", packed(atLimit), std::string(limit, 'b'), false},
        {"gzip bomb", packed(bomb), tooLarge, true},
        {"chunked within the limit", chunked(limit - 1, 'k'), std::string(limit - 1, 'k'), false},
        {"chunked past the limit", chunked(3 * limit, 'c'), tooLarge, true},
    };
    for (const Case& c : cases) {
        server.setHandler(c.handler);
        std::string url = server.endpoint() + "/v1/content/getLogs";
        std::string expected = c.fails ? "Post \"" + url + "\": " + c.expected : c.expected;
        std::string reply;
        // Keeps the printed request URL out of the test's own output.
        testsupport::captureStdout([&] {
            reply = orla::OpenApiRequest(kAk, kSk, server.endpoint(), "post", kRegion, {}, "{}",
                                         "/v1/content/getLogs");
        });
        // Replies can be a million bytes long, so a mismatch shows just the first 200.
        EXPECT_TRUE(reply == expected) << c.name << ": " << reply.substr(0, 200);
    }
    // Nothing of a refused body reaches the audit log.
    std::string log = testsupport::readFile(dir.path() / "request.log");
    // The letters 'a' and 'c' fill refused replies only, so a run of either in the log would come
    // from a body that was turned away. Rows with 'p' and 'b' cannot be checked like this, because
    // accepted replies use those letters too.
    EXPECT_EQ(log.find("aaaa"), std::string::npos);
    EXPECT_EQ(log.find("cccc"), std::string::npos);
    EXPECT_NE(log.find(" - Post \"" + server.endpoint() + "/v1/content/getLogs\": " + tooLarge),
              std::string::npos);
}

TEST_F(RequestTest, GzipStreamCutShortIsAFailureNotAShorterReply) {
    // Half of the stream is sent and no length is given, so the closing connection looks like a
    // regular end of the body. Only the unfinished gzip stream reveals that something is lacking.
    std::string packed = gzip(std::string(100000, 'z'));
    RawOnceServer cut("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n" +
                      packed.substr(0, packed.size() / 2));
    EXPECT_EQ(orla::GetHttp(kJson, cut.url("/v1/x"), kAk, kSk, kRegion, {}),
              "Get \"" + cut.url("/v1/x") + "\": unexpected end of reply: gzip stream cut short");
}

TEST_F(RequestTest, TheReplyLimitMustBeAByteCount) {
    // Letters, a negative number, zero, a number with a unit, and one too large for the integer
    // type. Each is refused rather than replaced by a default, and the count below shows that this
    // happens before a request goes out.
    for (std::string value : {"lots", "-1", "0", "12kB", "99999999999999999999999"}) {
        ScopedEnv bound("RAVIX_MAX_REPLY_BYTES", value);
        EXPECT_EQ(get({}, "/v1/x"), "Get \"" + server.endpoint() +
                                        "/v1/x\": RAVIX_MAX_REPLY_BYTES is not a positive byte "
                                        "count: \"" + value + "\"");
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(RequestTest, OversizedHeadsAreRefusedWithTheirLimit) {
    std::string url = server.endpoint() + "/v1/x";
    // A value of 70000 bytes alone exceeds the 65536 allowed for the head. The request is refused
    // before sending, while the reply below can be refused only as it arrives.
    EXPECT_EQ(get({}, "/v1/x", HeaderMap{{"regionId", std::string(70000, 'r')}}),
              "Get \"" + url + "\": request header larger than 65536 bytes");
    EXPECT_EQ(server.requestCount(), 0u);

    RawOnceServer raw("HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'x') +
                      "\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(orla::GetHttp(kJson, raw.url("/v1/x"), kAk, kSk, kRegion, {}),
              "Get \"" + raw.url("/v1/x") + "\": reply header larger than 65536 bytes");
}

TEST_F(RequestTest, LocationsAreResolvedAsReferencesAndOnlyHttpSchemesFollowed) {
    std::string location;
    // The handler holds `location` by reference, so assigning it in the loop changes the answer
    // without setting a new handler. Each request has finished before the next assignment.
    server.setHandler([&location](const httplib::Request& request, httplib::Response& response) {
        if (request.path == "/v1/project/create") {
            // A 307 keeps the method and the body, so the text that arrives shows both how the
            // Location was resolved and that the POST was repeated.
            response.status = 307;
            response.set_header("Location", location);
        } else {
            response.set_content("arrived " + request.method + " " + request.target, "text/plain");
        }
    });
    std::string url = server.endpoint() + "/v1/project/create";
    std::string here = "127.0.0.1:" + std::to_string(server.port());
    struct Case {
        std::string location;
        std::string expected;  // the reply, or the cause after the URL
        bool fails;
    };
    // Relative rows start from /v1/project/: "../../x" climbs two levels to /x, and further ".."
    // stay at the root. The fragment is dropped and the query kept. "1a:b" is a relative path
    // because a scheme cannot begin with a digit, whereas "v1:/up" has a valid scheme that is not
    // supported. Schemes are matched in any case and reported in lower case.
    const Case cases[] = {
        {"HTTP://" + here + "/up", "arrived POST /up", false},
        {"hTtP://" + here + "/a/./b/../c", "arrived POST /a/c", false},
        {"../../x", "arrived POST /x", false},
        {"../../../../x/./y/..", "arrived POST /x/", false},
        {"./a/../b?q=1#frag", "arrived POST /v1/project/b?q=1", false},
        {"//" + here + "/net/../path", "arrived POST /path", false},
        {"1a:b", "arrived POST /v1/project/1a:b", false},
        {"ftp://" + here + "/x", "unsupported protocol scheme \"ftp\"", true},
        {"FTP://" + here + "/x", "unsupported protocol scheme \"ftp\"", true},
        {"file:///etc/passwd", "unsupported protocol scheme \"file\"", true},
        {"javascript:alert(1)", "unsupported protocol scheme \"javascript\"", true},
        {"v1:/up", "unsupported protocol scheme \"v1\"", true},
        // A Location that names no host is the server's fault: shown with the request's URL.
        {"http://[::1/x", "parse \"http://[::1/x\": missing \"]\" in host", true},
    };
    for (const Case& c : cases) {
        location = c.location;
        std::size_t before = server.requestCount();
        std::string expected = c.fails ? "Post \"" + url + "\": " + c.expected : c.expected;
        EXPECT_EQ(post("{}"), expected) << c.location;
        // A refused Location sends nothing more; a followed one carries the body once more.
        EXPECT_EQ(server.requestCount(), before + (c.fails ? 1 : 2)) << c.location;
        if (!c.fails) {
            EXPECT_EQ(server.requests().back().body, "{}") << c.location;
        }
    }
}

TEST(RequestWireTest, FoldedReplyHeaderLinesAreJoinedWithABlank) {
    struct Case {
        std::string_view name;
        std::string head;
        std::string expected;  // the reply, or the cause after the URL
    };
    // A line that begins with a blank or tab continues the header before it. Joining with a blank
    // turns "2" and "0" into "2 0", which is no length; joining without one would yield 20 and a
    // wait for bytes that do not come. The last row has no header to continue.
    const Case cases[] = {
        {"fold in another header", "X-Long: a\r\n  b\r\n\tc\r\nContent-Length: 2\r\n", "ok"},
        {"fold in the length", "Content-Length:\r\n 2\r\n", "ok"},
        {"fold into a length that is then wrong", "Content-Length: 2\r\n 0\r\n",
         "malformed reply: invalid Content-Length \"2 0\""},
        {"fold before any header", " X-Early: 1\r\nContent-Length: 2\r\n",
         "malformed reply: folded line before the first header"},
    };
    for (const Case& c : cases) {
        // Each head ends with its own line break, so the one added here makes the empty line
        // before the body.
        RawOnceServer raw("HTTP/1.1 200 OK\r\n" + c.head + "\r\nok");
        std::string url = raw.url("/v1/x");
        std::string expected = c.expected == "ok" ? c.expected : "Get \"" + url + "\": " + c.expected;
        EXPECT_EQ(orla::GetHttp(kJson, url, kAk, kSk, kRegion, {}), expected) << c.name;
    }
}

TEST_F(RequestTest, TlsBodyEndedByCloseIsCompleteOnlyWithCloseNotify) {
    testsupport::TlsIdentity identity = testsupport::selfSignedTlsIdentity();
    ASSERT_TRUE(testsupport::writeFile(dir.path() / "ca.pem", identity.certificatePem));
    ScopedEnv trust("SSL_CERT_FILE", (dir.path() / "ca.pem").string());
    struct Case {
        std::string_view name;
        std::string reply;
        bool closeNotify;
        std::string expected;  // the reply, or the cause after the URL
    };
    // Neither a length nor chunks, so the end of the connection is the one sign that the body is
    // complete. TLS can vouch for that end only through close_notify; without it a cut reply would
    // look the same.
    const std::string byClose = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nbody to the end";
    // With a length or a final chunk the reply shows its own end, so a missing close_notify does
    // no harm once the body is complete. When the length is not reached, the byte count is
    // reported rather than the missing close_notify.
    const Case cases[] = {
        {"framed by close, close_notify sent", byClose, true, "body to the end"},
        {"framed by close, close_notify missing", byClose, false,
         "unexpected end of reply: the connection closed without TLS close_notify"},
        {"framed by length, close_notify missing",
         "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody", false, "body"},
        {"framed by length and cut, close_notify missing",
         "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nbody", false,
         "unexpected end of reply: 4 of 9 bytes received"},
        {"framed by chunks, close_notify missing",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n", false,
         "body"},
    };
    for (const Case& c : cases) {
        RawOnceServer raw(c.reply, identity, c.closeNotify);
        std::string url = raw.url("/v1/x");
        std::string expected = c.expected.starts_with("unexpected")
                                   ? "Get \"" + url + "\": " + c.expected
                                   : c.expected;
        EXPECT_EQ(orla::GetHttp(kJson, url, kAk, kSk, kRegion, {}), expected) << c.name;
    }
}

// Exchanges with short time limits, so that a test of a limit takes seconds.
orla::http::Limits shortLimits(int connect, int stall, int exchange,
                               orla::http::Resolver resolve = &::getaddrinfo) {
    using std::chrono::seconds;
    // The three limits are whole seconds, in the order connect, stall, exchange. The resolver has
    // the signature of getaddrinfo so that a test can put its own in its place.
    return orla::http::Limits{1 << 20, {seconds(connect), seconds(stall), seconds(exchange), resolve}};
}

std::string causeOf(const orla::http::Result<orla::Reply>& result) {
    // The prefix keeps an unexpected success from being mistaken for a cause. The cause is the
    // failure text without the method and URL.
    return result ? "reply: " + result->body : result.error().cause;
}

TEST(ExchangeLimitTest, AServerThatKeepsTricklingIsStoppedByTheWholeExchangeLimit) {
    using namespace std::chrono_literals;
    struct Case {
        std::string_view name;
        std::vector<std::string> pieces;
    };
    // The announced length equals the sixteen single bytes sent below, so the reply would be
    // complete and valid if the client waited long enough.
    std::vector<std::string> bodyByteByByte{"HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n"};
    std::vector<std::string> continues;
    for (int i = 0; i < 16; ++i) {
        bodyByteByByte.push_back("b");
        // Interim replies are not the answer, and a stream of them must not start the exchange
        // limit anew.
        continues.push_back("HTTP/1.1 100 Continue\r\n\r\n");
    }
    continues.push_back("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    const Case cases[] = {{"a body byte every 250 ms", bodyByteByByte},
                          {"100 Continue every 250 ms", continues}};
    for (const Case& c : cases) {
        // Every pause is well within the stall limit; the whole takes 4 seconds.
        RawOnceServer raw(c.pieces, 250ms);
        orla::http::Outgoing request{"GET", raw.url("/v1/x"), {}, {}};
        // Each pause of 250 ms is far below the stall limit of 1 second and the connect limit of
        // 10 is out of reach, so only the exchange limit of 2 seconds can stop this. The client
        // then hangs up, and the server leaves its remaining pieces unsent.
        EXPECT_EQ(causeOf(orla::http::Exchange(request, shortLimits(10, 1, 2))),
                  "request not complete within 2 seconds")
            << c.name;
    }
}

// Answers for any name with 127.0.0.1, after a pause that depends on the name.
int loopbackResolver(const char* host, const char* service, const addrinfo* hints,
                     addrinfo** found) {
    // Four seconds exceed the connect limit of one second used below, so the answer arrives too
    // late.
    if (std::string_view(host) == "slow.test") std::this_thread::sleep_for(std::chrono::seconds(4));
    // The real call gets the caller's service and hints, so the list has the port and socket type
    // asked for and can be released with freeaddrinfo as usual.
    return ::getaddrinfo("127.0.0.1", service, hints, found);
}

TEST(ExchangeLimitTest, NameLookUpCountsAgainstTheConnectLimit) {
    RecordingServer server;
    std::string port = std::to_string(server.port());
    struct Case {
        std::string host;
        std::string expected;
    };
    const Case cases[] = {
        {"quick.test", "reply: {\"code\":0}"},
        {"slow.test", "lookup slow.test: no answer within 1 seconds"},
    };
    for (const Case& c : cases) {
        orla::http::Outgoing request{"GET", "http://" + c.host + ":" + port + "/v1/x", {}, {}};
        // Stall and exchange are set to 60 seconds, so only the connect limit can end the slow
        // look-up. The quick name gets a reply from the local server, which shows that the given
        // resolver is really the one in use.
        EXPECT_EQ(causeOf(orla::http::Exchange(request, shortLimits(1, 60, 60, &loopbackResolver))),
                  c.expected)
            << c.host;
    }
}

}  // namespace
