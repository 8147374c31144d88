// The service's HTTP front, over raw sockets: ambiguous requests refused before anything else, body
// limits on the decoded bytes whatever the framing or coding, and ordinary requests answered while
// slow or idle clients hold connections.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <mutex>

#include "local/wire/http_head.h"
#include "local/wire/tls_files.h"
#include "local/logs_fixture.h"
#include "support/raw_connection.h"
#include "support/compress.h"

namespace local::testing {
namespace {

using namespace std::chrono_literals;

// Frames a body as HTTP chunks of at most `piece` bytes. The 19-byte sample body with a piece of 8
// becomes chunks of 8, 8 and 3 bytes. An empty body gives the closing chunk alone. `piece` must
// not be zero, or the loop would never move forward.
std::string chunked(const std::string& body, std::size_t piece) {
    std::string out;
    char size[32];
    for (std::size_t at = 0; at < body.size(); at += piece) {
        auto part = body.substr(at, piece);
        // Chunk sizes go on the wire in hexadecimal, so 512 bytes are announced as "200". The
        // buffer has room for the 16 digits of a 64-bit size, the line end and the terminator.
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size + part + "\r\n";
    }
    // The zero-sized chunk ends the body, and the blank line after it ends an empty trailer
    // section.
    return out + "0\r\n\r\n";
}

// A TLS client on a blocking socket. It checks no certificate: what is tested is the server's end.
class TlsConnection {
public:
    // Connects to the loopback port and does the TLS handshake at once. Nothing is thrown on
    // failure, so callers must look at connected() before they use the connection.
    explicit TlsConnection(int port) : context_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free) {
        // A write to a connection the server has reset must fail, not end the test.
        std::signal(SIGPIPE, SIG_IGN);
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Without these limits a server that never answers would hang the test run. With them a
        // blocked read or write fails after ten seconds.
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ssl_ = SSL_new(context_.get());
        SSL_set_fd(ssl_, fd_);
        // The handshake is tried only once the TCP connection stands, and `connected_` is true
        // only if both worked.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     SSL_connect(ssl_) == 1;
    }
    ~TlsConnection() {
        // SSL_set_fd leaves the socket in the caller's hands, so SSL_free does not close it and it
        // has to be closed separately. No shutdown message is sent first, so the server sees the
        // connection simply end.
        SSL_free(ssl_);
        ::close(fd_);
    }

    bool connected() const { return connected_; }
    // Writes all of `bytes`; false once the connection fails.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            // SSL_write takes its length as an int, so a large request goes out in pieces of at
            // most 1 MiB. The 2 MiB body of the TLS test, with its head in front, takes three
            // writes.
            int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // What the server sends until it ends the session, the connection fails or ten seconds pass.
    std::string readAll() {
        std::string reply;
        char buffer[4096];
        // A clean end, a reset and a timeout all give a result of zero or less and end the loop
        // alike. What arrived before that is still returned, so a lost reply shows as an empty or
        // cut-off string.
        for (int n; (n = SSL_read(ssl_, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
        return reply;
    }

private:
    // Owns the context through its C free function. It also makes the class impossible to copy, so
    // the session and the socket are not released twice.
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context_;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool connected_ = false;
};

class WireTest : public LogsFixture {
protected:
    // Sends the bytes exactly as given over a connection of their own, so malformed requests reach
    // the server unaltered and one case cannot disturb the next. It uses EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    RawAnswer raw(const std::string& request) {
        RawConnection connection(server->port());
        EXPECT_TRUE(connection.connected());
        connection.send(request);
        return parseRaw(connection.readAll());
    }
};

TEST_F(WireTest, AmbiguousRequestsAreRefusedBeforeAnythingElse) {
    // Each would be answered 401 (or read one way here and another way by a proxy) if it got through.
    const std::string start = "POST /v1/project/create HTTP/1.1\r\nHost: x\r\n";
    // This is 19 bytes long, which is the Content-Length used throughout the table. Change one and
    // the other must follow, or the valid requests further down stop being valid.
    const std::string body = R"({"projectName":"x"})";
    struct Case {
        const char* name;
        std::string request;
        int status;
        const char* code;
    };
    // Every request here is sent without credentials. A case that slipped past the wire checks
    // would therefore show up as MissingAuthentication instead of the code in its row. Length and
    // chunked are tried in both orders, so that neither header wins by coming first or last.
    const Case cases[] = {
        {"two different lengths", start + "Content-Length: 19\r\nContent-Length: 5\r\n\r\n" + body, 400, "BadRequest"},
        {"the same length twice", start + "Content-Length: 19\r\nContent-Length: 19\r\n\r\n" + body, 400,
         "BadRequest"},
        {"length beside chunked", start + "Content-Length: 19\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body, 8),
         400, "BadRequest"},
        {"chunked beside length", start + "Transfer-Encoding: chunked\r\nContent-Length: 19\r\n\r\n" + chunked(body, 8),
         400, "BadRequest"},
        {"length not a number", start + "Content-Length: 19x\r\n\r\n" + body, 400, "BadRequest"},
        {"negative length", start + "Content-Length: -1\r\n\r\n" + body, 400, "BadRequest"},
        {"line without colon", start + "Content-Length: 19\r\nX-Broken header\r\n\r\n" + body, 400, "BadRequest"},
        {"folded line", start + "Content-Length: 19\r\nX-A: a\r\n b\r\n\r\n" + body, 400, "BadRequest"},
        {"blank before colon", start + "Content-Length : 19\r\n\r\n" + body, 400, "BadRequest"},
        {"another transfer coding", start + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked(body, 8), 400,
         "BadRequest"},
        {"transfer coding twice", start + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                       chunked(body, 8),
         400, "BadRequest"},
        {"post without length", start + "\r\n" + body, 411, "LengthRequired"},
        {"unknown content coding", start + "Content-Length: 19\r\nContent-Encoding: br\r\n\r\n" + body, 415,
         "UnsupportedContentEncoding"},
        {"not HTTP/1.x", "GET /v1/project/count HTTP/2.0\r\n\r\n", 400, "BadRequest"},
        {"no Host", "GET /v1/project/count HTTP/1.1\r\n\r\n", 400, "BadRequest"},
        {"Host twice", "GET /v1/project/count HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "BadRequest"},
        {"head past its limit", "GET /v1/project/count HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17000, 'a') +
                                    "\r\n\r\n",
         431, "HeadersTooLarge"},
        {"unknown method", "BREW /v1/project/count HTTP/1.1\r\nHost: x\r\n\r\n", 400, "BadRequest"},
    };
    // The checks are EXPECTs labelled with the case name, so one wrong answer does not hide the
    // results of the rows after it.
    for (const auto& c : cases) {
        auto answer = raw(c.request);
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.code, c.code) << c.name;
    }
    // The well-formed forms of the same request reach authentication, bare line feeds too.
    EXPECT_EQ(raw("GET /v1/project/count HTTP/1.1\nHost: x\n\n").code, "MissingAuthentication");
    // HTTP/1.0 does not require a Host header, so this passes where the same request as HTTP/1.1
    // is refused in the table above.
    EXPECT_EQ(raw("GET /v1/project/count HTTP/1.0\r\n\r\n").code, "MissingAuthentication");
    // A long header value is fine while the whole head stays within its 16 KiB.
    EXPECT_EQ(raw("GET /v1/project/count HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(9 * 1024, 'a') + "\r\n\r\n")
                  .code,
              "MissingAuthentication");
    EXPECT_EQ(raw(start + "Content-Length: 19\r\n\r\n" + body).code, "MissingAuthentication");
    EXPECT_EQ(raw(start + "Transfer-Encoding: chunked\r\n\r\n" + chunked(body, 8)).code, "MissingAuthentication");
    // None of the create requests above may have taken effect, whatever it was answered, so a
    // signed request must still count no projects.
    EXPECT_EQ(client().get("/v1/project/count").data()["count"], 0);
}

TEST_F(WireTest, BodyLimitHoldsForDecodedBytesWhateverTheFraming) {
    auto codes = makeSampleUnit();
    std::string records;
    // Builds valid records, one per second, until they come to at least three times the body
    // limit. The size follows the fixture's setting, so a changed limit keeps the test meaningful.
    for (int n = 0; records.size() < 3 * listen.maxBodyBytes; ++n) {
        records += R"({"time":)" + std::to_string(baseTime + n) + R"(,"n":)" + std::to_string(n) + "}\n";
    }
    const std::string start = "POST /v1/local/putLogs?unitCode=" + codes.unit + " HTTP/1.1\r\nHost: x\r\n";
    const std::string zipped = testsupport::compressed(records);
    // The compressed form has to fit under the limit. Only then does a 413 for the gzip cases
    // prove that decoded bytes are counted, and not those on the wire.
    ASSERT_LT(zipped.size(), listen.maxBodyBytes);
    const struct {
        const char* name;
        std::string request;
    } oversized[] = {
        {"length", start + "Content-Length: " + std::to_string(records.size()) + "\r\n\r\n" + records},
        {"chunked", start + "Transfer-Encoding: chunked\r\n\r\n" + chunked(records, 4096)},
        {"gzip", start + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(zipped.size()) + "\r\n\r\n" +
                     zipped},
        {"chunked gzip",
         start + "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(zipped, 1000)},
    };
    for (const auto& c : oversized) {
        auto answer = raw(c.request);
        EXPECT_EQ(answer.status, 413) << c.name;
        EXPECT_EQ(answer.code, "PayloadTooLarge") << c.name;
    }
    // Under the limit, a chunked or a compressed body arrives decoded, and its signature covers that.
    const std::string small = sampleRecords[0] + "\n" + sampleRecords[1] + "\n";
    const std::string smallZipped = testsupport::compressed(small);
    // Neither request carries an authorization header, so a 401 is the sign that its framing and
    // coding were accepted. A body turned down on the wire would have been answered with 400, 413
    // or 415.
    for (const std::string& framing : {std::string("Transfer-Encoding: chunked\r\n\r\n") + chunked(small, 10),
                                       "Content-Encoding: gzip\r\nContent-Length: " +
                                           std::to_string(smallZipped.size()) + "\r\n\r\n" + smallZipped}) {
        auto answer = raw(start + framing);
        EXPECT_EQ(answer.status, 401) << framing.substr(0, 20);
        EXPECT_EQ(answer.code, "MissingAuthentication") << framing.substr(0, 20);
    }
}

TEST_F(WireTest, ARefusalWhileTheClientIsStillSendingReachesItOverTls) {
    auto tls = selfSignedTls(dir.path() / "tls");
    ASSERT_TRUE(tls.ok()) << tls.error();
    // The listen options are set while the server is down and take effect with start(). The
    // certificate files live in the fixture's own temporary directory.
    stop();
    listen.tlsCert = tls->serverCert.string();
    listen.tlsKey = tls->serverKey.string();
    start();
    // Each request is refused early and the client goes on sending the rest without waiting to hear
    // it. Closing with its bytes unread would reset the connection, and the refusal with it.
    const std::string rest(2 * 1024 * 1024, 'a');
    // The three refusals come at different points: from the declared length before the body is
    // read, while the head is still arriving, and at the first chunk size, where "zz" is no
    // hexadecimal number.
    const struct {
        const char* name;
        std::string request;
        int status;
        const char* code;
    } cases[] = {
        {"body past its limit",
         "POST /v1/project/create HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(rest.size()) +
             "\r\n\r\n" + rest,
         413, "PayloadTooLarge"},
        {"head past its limit",
         "GET /v1/project/count HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(44 * 1024, 'a') + "\r\n\r\n", 431,
         "HeadersTooLarge"},
        {"bad chunk", "POST /v1/project/create HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + rest,
         400, "BadRequest"},
    };
    // Whether a reset overtakes the reply depends on timing, so a single good run proves little.
    // Each case is repeated and not one refusal may go missing.
    constexpr int tries = 40;
    for (const auto& c : cases) {
        int lost = 0;
        for (int i = 0; i < tries; ++i) {
            TlsConnection connection(server->port());
            ASSERT_TRUE(connection.connected()) << c.name;
            // The result is ignored on purpose: the server may stop taking bytes before the whole
            // request is out. Only the reply that is read afterwards counts.
            connection.send(c.request);
            auto answer = parseRaw(connection.readAll());
            if (answer.status != c.status || answer.code != c.code) ++lost;
        }
        EXPECT_EQ(lost, 0) << c.name << ": refusals lost of " << tries;
    }
}

TEST_F(WireTest, AHandlerThatThrowsIsAnsweredInternalErrorAndOnlyTheOperatorHearsWhy) {
    // A handler with a fault it does not catch; its refusals are the service's own envelopes.
    class Throwing : public RequestHandler {
    public:
        // Keeps only a reference, so the front it borrows must outlive it. Here that front belongs
        // to the fixture.
        explicit Throwing(RequestHandler& envelopes) : envelopes_(envelopes) {}
        bool runsLong(std::string_view, std::string_view) const override { return false; }
        WireReply answer(const WireRequest&) override { throw std::runtime_error("secret detail"); }
        // Passing refusals on to the real front means the 500 reply has the service's usual
        // envelope, which the checks on code, message and request id below depend on.
        WireReply refusal(int status, std::string_view code, std::string_view message,
                          const WireRequest* request) override {
            return envelopes_.refusal(status, code, message, request);
        }

    private:
        RequestHandler& envelopes_;
    } throwing(*front);
    auto bound = LocalServer::bind(listen, throwing);
    ASSERT_TRUE(bound.ok()) << bound.error();
    auto faulty = std::move(*bound);
    // run() keeps its thread busy until stop() is called, so it gets a thread of its own. The
    // lambda refers to `faulty`, which therefore has to live until the join.
    std::thread running([&] { faulty->run(); });

    ::testing::internal::CaptureStderr();
    RawConnection connection(faulty->port());
    connection.send("GET /v1/project/count?projectName=x HTTP/1.1\r\nHost: x\r\n"
                    "Varno-Qel-Request-Id: wire-fault-3\r\n\r\n");
    const std::string reply = connection.readAll();
    // Stopping must come before joining, or the join would wait forever. Both come before the
    // captured output is collected, so the log line has been written by then, and before the first
    // ASSERT, which could otherwise leave the test with the thread still running.
    faulty->stop();
    running.join();
    const std::string logged = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(parseRaw(reply).status, 500);
    const auto body = reply.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << reply;
    // Skips the four bytes of the blank line that ends the head. The last argument turns parse
    // exceptions off, so a malformed body yields a discarded value.
    const Json envelope = Json::parse(reply.substr(body + 4), nullptr, false);
    EXPECT_EQ(envelope.value("code", ""), "InternalError");
    EXPECT_EQ(envelope.value("message", ""), "internal error");
    // The id sent in the request header comes back in the envelope, so a caller can quote it even
    // though the reply hides the cause.
    EXPECT_EQ(envelope.value("requestId", ""), "wire-fault-3");
    EXPECT_EQ(reply.find("secret detail"), std::string::npos) << reply;
    // The operator's line has the method, the path and the exception's text. The path is logged
    // without its query: "?projectName=x" was sent but is not part of the expected line.
    EXPECT_NE(logged.find("internal error in GET /v1/project/count: secret detail\n"), std::string::npos) << logged;
}

TEST(BodyDecoderTest, StopsAtTheLimitOfDecodedBytesWithMemoryBounded) {
    const std::size_t limit = 64 * 1024;
    const std::string bomb = testsupport::compressed(std::string(64 * 1024 * 1024, 'a'));  // 64 MiB in about 64 KiB
    RequestHead head;
    head.framing = Framing::Chunked;
    head.compressed = true;
    BodyDecoder decoder(head, limit);
    // A default-constructed result counts as success, which lets the feeding loop below start. The
    // loop then ends at the first refusal.
    ravix::Expected<void, WireRefusal> fed;
    const std::string wire = chunked(bomb, 512);
    // Each chunk takes 519 bytes on the wire (512 of data, "200" and two line ends), so feeds of
    // 700 bytes cut through sizes, data and line ends at shifting places. The decoder has to carry
    // its state from one feed to the next.
    for (std::size_t at = 0; at < wire.size() && fed; at += 700) fed = decoder.feed(wire.substr(at, 700));
    ASSERT_FALSE(fed.ok());
    EXPECT_EQ(fed.error().status, 413);
    // Refusing is not enough: the output kept at that point must also be within the limit, though
    // the input would expand to 1024 times as much.
    EXPECT_LE(decoder.body().size(), limit);

    // One of exactly the limit, or a byte under it, comes out whole.
    for (const std::size_t size : {limit, limit - 1}) {
        const std::string full(size, 'b');
        BodyDecoder atTheLimit(head, limit);
        ASSERT_TRUE(atTheLimit.feed(chunked(testsupport::compressed(full), 512)).ok()) << size;
        EXPECT_TRUE(atTheLimit.done()) << size;
        // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 64 KiB.
        EXPECT_TRUE(atTheLimit.body().view() == full) << size;
    }

    // A chunked body fed a byte at a time comes out whole, trailers and chunk extensions skipped.
    BodyDecoder plain(RequestHead{"POST", "/", {}, Framing::Chunked}, limit);
    const std::string pieces = "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n";
    // Single bytes put a feed boundary at every possible place, including between the two
    // characters of a line end and inside the extension and the trailer.
    for (char c : pieces) ASSERT_TRUE(plain.feed(std::string_view(&c, 1)).ok());
    EXPECT_TRUE(plain.done());
    EXPECT_EQ(plain.body().view(), "hello world");

    // The first has a size that is not hexadecimal. In the second, "!!" stands where the line end
    // must follow the five announced bytes.
    for (const std::string broken : {"zz\r\nhello\r\n0\r\n\r\n", "5\r\nhello!!\r\n0\r\n\r\n"}) {
        BodyDecoder bad(RequestHead{"POST", "/", {}, Framing::Chunked}, limit);
        auto fed = bad.feed(broken);
        ASSERT_FALSE(fed.ok()) << broken;
        EXPECT_EQ(fed.error().status, 400) << broken;
    }
}

TEST(BodyDecoderTest, HoldsABodyOnceWithoutDoublingItsMemory) {
    const std::string body(300 * 1024, 'x');
    // The last value is the announced length, which tells the decoder how much room the body will
    // need before its first byte arrives.
    RequestHead sized{"POST", "/", {}, Framing::Length, body.size()};
    BodyDecoder known(sized, 1024 * 1024);
    for (std::size_t at = 0; at < body.size(); at += 1000) ASSERT_TRUE(known.feed(body.substr(at, 1000)).ok());
    ASSERT_TRUE(known.done());
    // The capacity must match the body exactly, which shows that room was taken once for the known
    // length. Growing step by step over 308 feeds would normally overshoot.
    EXPECT_EQ(known.body().capacity(), body.size());

    BodyDecoder unknown(RequestHead{"POST", "/", {}, Framing::Chunked}, 1024 * 1024);
    ASSERT_TRUE(unknown.feed(chunked(body, 1000)).ok());
    ASSERT_TRUE(unknown.done());
    EXPECT_EQ(unknown.body().view(), body);
    // With no length announced the buffer has to grow, but by no more than half again plus a small
    // start. For 307200 bytes that allows 464896. Doubling up from 4096 would end at 524288 and
    // fail.
    EXPECT_LE(unknown.body().capacity(), body.size() * 3 / 2 + 4096);
}

TEST(BodyDecoderTest, ABodyOfUnknownSizeTakesItsRoomFromTheBudgetBeforeItGrows) {
    // The budget of 100 KiB is smaller than the 300 KiB body, while the limit per body is 1 MiB.
    // Only the budget can be what refuses it.
    BodyBudget budget(100 * 1024);
    BudgetShare share(budget);
    const std::string body(300 * 1024, 'x');
    // The compressed round matters because 300 KiB of one letter shrinks to very little on the
    // wire. Room must be taken for what comes out of the decoder, not for what goes in.
    for (const bool compressed : {false, true}) {
        RequestHead head{"POST", "/", {}, Framing::Chunked};
        head.compressed = compressed;
        BodyDecoder decoder(head, 1024 * 1024, &share);
        const std::string wire = chunked(compressed ? testsupport::compressed(body) : body, 1000);
        ravix::Expected<void, WireRefusal> fed;
        for (std::size_t at = 0; at < wire.size() && fed; at += 4096) {
            fed = decoder.feed(wire.substr(at, 4096));
            // What the body holds never passes what the budget gave it.
            EXPECT_LE(decoder.body().capacity(), share.held()) << compressed;
            EXPECT_LE(budget.used(), budget.limit()) << compressed;
        }
        ASSERT_FALSE(fed.ok()) << compressed;
        // 503 and not 413: the body is within its own limit, and the same request could succeed
        // once other bodies have given their room back.
        EXPECT_EQ(fed.error().status, 503) << compressed;
        EXPECT_EQ(fed.error().code, "ServerBusy") << compressed;
        // The next round uses the same share, so this round's bytes have to go back first, or it
        // would start with part of the budget already gone.
        share.release();
    }
}

TEST_F(WireTest, BodiesInFlightShareOneBudget) {
    stop();
    // Room for one body of 60000 bytes but not for two: together they need 120000, and the budget
    // is 102400.
    listen.maxBytesInFlight = 100 * 1024;
    start();
    const std::string body(60000, 'x');
    const std::string head = "POST /v1/project/create HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n";
    RawConnection first(server->port());
    // Only 1000 bytes of the body are sent, yet the whole announced length has to count. If
    // received bytes alone were counted, 1000 + 60000 would fit and the second request would not
    // be refused.
    first.send(head + body.substr(0, 1000));
    // Gives the server time to read the first head and take its share before the second request
    // arrives.
    std::this_thread::sleep_for(100ms);
    // A second body would take the bytes in flight past the budget, whatever the limit per body.
    auto refused = raw(head + body);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.code, "ServerBusy");
    // The refusal of the second request must not harm the first, which can still complete its body
    // and is answered as usual.
    first.send(body.substr(1000));
    EXPECT_EQ(parseRaw(first.readAll()).code, "MissingAuthentication");
    // The first request's share came back with its reply.
    EXPECT_EQ(raw(head + body).code, "MissingAuthentication");
}

TEST_F(WireTest, RangeHeadersChangeNoReply) {
    auto codes = makeSampleUnit();
    ASSERT_EQ(ingest(codes.unit, joined(sampleRecords)).status, 200);
    std::string many = "bytes=0-";
    // Adds 2000 further overlapping ranges to the first one. A server that honoured them would
    // have to build a reply of 2001 parts.
    for (int i = 0; i < 2000; ++i) many += ",0-";
    for (const std::string& range : {std::string("bytes=0-5"), many}) {
        // A fresh client for each round, so the Range header of the round before is not sent
        // along.
        auto c = client();
        c.addHeader("Range", range);
        auto page = c.post("/v1/content/getLogs", {{"projectCode", codes.project}, {"unitCode", codes.unit},
                                                   {"startTime", baseTime}, {"endTime", baseTime + 86400},
                                                   {"query", ""}, {"reverse", false}, {"searchType", "forward"},
                                                   {"limit", 100}, {"cursor", ""}});
        // A range that was honoured would give 206 and part of the body. A plain 200 with all six
        // records in its JSON shows that the header was ignored.
        EXPECT_EQ(page.status, 200) << range.substr(0, 20);
        EXPECT_EQ(page.data()["count"], 6) << range.substr(0, 20);
    }
}

TEST_F(WireTest, AClientThatHalfClosesAfterItsSearchGetsItsReply) {
    auto codes = makeSampleUnit();
    std::string records;
    for (int n = 0; n < 3000; ++n) {
        records += R"({"time":)" + std::to_string(baseTime + n) + R"(,"n":)" + std::to_string(n) +
                   R"(,"latency":)" + std::to_string(n) + "}\n";
    }
    stop();
    // Raised so the 3000 records fit into one ingest request. The server is restarted for it, and
    // the unit made before the restart is still used after it.
    listen.maxBodyBytes = 1024 * 1024;
    start();
    ASSERT_EQ(ingest(codes.unit, records).status, 200);
    // Latencies run from 0 to 2999, so the negated condition rules out no record and every one of
    // them is a match.
    Json body = {{"projectCode", codes.project}, {"unitCode", codes.unit}, {"startTime", baseTime},
                 {"endTime", baseTime + 86400}, {"query", "NOT latency>5000"}, {"reverse", false},
                 {"searchType", "forward"}, {"limit", 100}, {"cursor", ""}};
    RawConnection connection(server->port());
    connection.send(client().rawRequest("POST", "/v1/content/getLogs", {}, body.dump()));
    // Ends only the client's sending side. The server then reads an end of input while the search
    // may still be running, and must not take that for a client that has gone.
    connection.halfClose();
    auto answer = parseRaw(connection.readAll());
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.code, "OK");
}

TEST_F(WireTest, OrdinaryRequestsAreAnsweredWhileSlowAndIdleClientsHoldConnections) {
    stop();
    // Shortened so the 408 at the end arrives within the five seconds the test is ready to read
    // for.
    listen.headTimeout = 2s;
    start();
    // Slow clients: each sends a header line now and then and never finishes its head.
    std::vector<RawConnection> slow, idle;
    for (int i = 0; i < 16; ++i) {
        slow.emplace_back(server->port());
        slow.back().send("POST /v1/project/create HTTP/1.1\r\n");
    }
    for (int i = 0; i < 200; ++i) idle.emplace_back(server->port());
    std::atomic<bool> trickling{true};
    // The future's destructor waits for the task, so `trickling` has to be cleared before the test
    // ends. The checks in between are EXPECTs, which do not return early and leave the loop
    // running.
    auto trickle = std::async(std::launch::async, [&] {
        while (trickling) {
            for (auto& connection : slow) connection.send("X-Slow: 1\r\n");
            std::this_thread::sleep_for(200ms);
        }
    });
    std::this_thread::sleep_for(300ms);

    auto began = std::chrono::steady_clock::now();
    auto c = client();
    EXPECT_EQ(c.post("/v1/project/create", {{"projectName", "busy"}}).status, 200);
    EXPECT_EQ(c.get("/v1/project/count").data()["count"], 1);
    // Generous: before, such a request waited for the slow ones for a minute and more.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);

    // A head that does not arrive in time is answered 408 and its connection closed.
    auto late = parseRaw(slow.front().readAll(5s));
    // A header line went out about every 200 ms, so the connection was never silent for two
    // seconds. The 408 shows that the time limit covers the head as a whole and does not start
    // again with each line.
    EXPECT_EQ(late.status, 408);
    EXPECT_EQ(late.code, "RequestTimeout");
    trickling = false;
    trickle.get();
}

TEST_F(WireTest, AConnectionFloodEvictsIdleConnectionsNotAnHonestSlowRequest) {
    stop();
    // Far below the 300 connections the flood keeps trying to hold, so the server is at its limit
    // throughout and has to close some to let others in.
    listen.maxConnections = 64;
    start();
    // One client keeps 300 idle connections open, opening a new one for each that is closed.
    std::atomic<bool> flooding{true};
    auto flood = std::async(std::launch::async, [&] {
        std::vector<RawConnection> idle;
        for (int i = 0; i < 300; ++i) idle.emplace_back(server->port());
        while (flooding) {
            for (auto& connection : idle) {
                // Replacing a connection as soon as the server drops it keeps the pressure up.
                // Otherwise the first evictions would end the flood.
                if (connection.closedByServer()) connection = RawConnection(server->port());
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    std::this_thread::sleep_for(300ms);
    const std::string body = R"({"projectName":"x"})";
    std::vector<std::future<RawAnswer>> honest;
    // Each request sends its head and then pauses before its body. These are the moments when it
    // looks most like an idle connection, and the different lengths spread them over many rounds
    // of eviction.
    for (int pause : {50, 100, 200, 350, 500}) {
        // `pause` is captured by value because the loop variable is gone before the task has
        // finished with it. `body` and the server outlive the tasks and can be taken by reference.
        honest.push_back(std::async(std::launch::async, [&, pause] {
            RawConnection connection(server->port());
            connection.send("POST /v1/project/create HTTP/1.1\r\nHost: x\r\nContent-Length: 19\r\n\r\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
            connection.send(body);
            return parseRaw(connection.readAll());
        }));
    }
    for (auto& answer : honest) EXPECT_EQ(answer.get().code, "MissingAuthentication");
    flooding = false;
    flood.get();
}

TEST_F(WireTest, ASearchPastItsTimeBudgetIsStoppedWithAClearCode) {
    stop();
    // A budget of zero has run out by the first time it is checked, so the result does not depend
    // on how fast the machine searches 300 records.
    listen.searchTimeLimit = 0ms;
    start();
    auto codes = makeSampleUnit();
    std::string records;
    for (int n = 0; n < 300; ++n) {
        records += R"({"time":)" + std::to_string(baseTime + n) + R"(,"n":)" + std::to_string(n) +
                   R"(,"latency":)" + std::to_string(n) + "}\n";
    }
    ASSERT_EQ(ingest(codes.unit, records).status, 200);
    auto stopped = search(codes, {{"query", "NOT latency>5000"}});
    EXPECT_EQ(stopped.status, 503);
    EXPECT_EQ(stopped.code(), "SearchTimeout");
    // Other operations have no such budget.
    EXPECT_EQ(client().get("/v1/unit/get", {{"unitCode", codes.unit}}).status, 200);
}

// Searches that take their time, on the searches' workers, with the service's envelopes and shares:
// "/slow" runs for a second (or until its time runs out), "/held" until release(), "/quick" answers
// at once. It notes the paths in the order they started.
class TimedSearches : public ServiceFront {
public:
    using ServiceFront::ServiceFront;
    bool runsLong(std::string_view, std::string_view) const override { return true; }
    // Notes the path under the lock and wakes awaitStarted(). Then it waits or loops as the path
    // demands, while "/quick" falls straight through to the reply.
    WireReply answer(const WireRequest& request) override {
        std::unique_lock lock(mutex_);
        started_.emplace_back(request.path);
        changed_.notify_all();
        // Waiting gives up the lock, so other searches can still start and release() can set the
        // flag. "/held" does not look at its interruption and so is answered OK even after its
        // time has run out.
        if (request.path == "/held") changed_.wait(lock, [&] { return released_; });
        // Must come before the one-second loop. Holding the lock there would keep other workers
        // from noting their start and make the searches run one after another.
        lock.unlock();
        auto end = std::chrono::steady_clock::now() + 1s;
        while (request.path == "/slow" && std::chrono::steady_clock::now() < end) {
            if (auto going = request.interruption->check(); !going) return refusal(503, going.error().code, "", &request);
            std::this_thread::sleep_for(10ms);
        }
        // The envelope builder serves for the success reply as well, with status 200 and the code
        // "OK".
        return refusal(200, "OK", "", &request);
    }
    // Waits until `count` searches have started.
    void awaitStarted(std::size_t count) {
        // Gives up after ten seconds without saying so. A search that never started then shows in
        // the caller's own checks and does not hang the test.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return started_.size() >= count; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        // The flag stays set, so a "/held" search that starts after the release does not wait at
        // all.
        released_ = true;
        changed_.notify_all();
    }
    std::vector<std::string> started() {
        std::lock_guard lock(mutex_);
        return started_;
    }

private:
    // Guards `started_` and `released_`. Both kinds of waiter share one condition, which is why
    // every change wakes all of them: waking just one might pick a waiter whose condition is still
    // false.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> started_;
    bool released_ = false;
};

// A server of TimedSearches with the fixture's listen options.
class TimedServer {
public:
    // A constructor cannot use ASSERT, so a failed bind leaves `server` null and no thread
    // running. Each test has to check `server` before it goes on.
    TimedServer(Service& service, const ListenOptions& listen) : searches(service) {
        auto bound = LocalServer::bind(listen, searches);
        EXPECT_TRUE(bound.ok()) << bound.error();
        if (bound) server = std::move(*bound);
        if (server) running = std::thread([this] { server->run(); });
    }
    ~TimedServer() {
        // Held searches are let go first, since one still waiting would keep its worker busy while
        // the server is being stopped.
        searches.release();
        if (!server) return;
        server->stop();
        running.join();
    }
    // A search of `path` by the caller whose access key is `ak`, as its request goes on the wire.
    static std::string request(const std::string& path, const std::string& ak) {
        return "GET " + path + " HTTP/1.1\r\nHost: x\r\nQel-Authorization: " + ak +
               " Headers=varno-qel-request-id;qel-date Signature=x\r\n\r\n";
    }

    // Declared before the server so that it is destroyed after it: the server keeps using this
    // handler for as long as it exists.
    TimedSearches searches;
    std::unique_ptr<LocalServer> server;
    std::thread running;
};

TEST_F(WireTest, OneCallersFloodOfSearchesLeavesAnotherItsShareOfTheWorkers) {
    listen.searchWorkers = 2;
    listen.maxQueued = 8;
    // Long enough for the flooding key's queued searches to wait about a second and then run for
    // one more. A shorter limit would turn some of the expected OKs into SearchTimeout.
    listen.searchTimeLimit = 4s;
    TimedServer timed(*service, listen);
    ASSERT_TRUE(timed.server);
    // One key floods the searches' pool with slow searches: one for each worker, then as many as
    // the queue holds.
    std::vector<RawConnection> flood;
    auto slowSearch = [&] {
        flood.emplace_back(timed.server->port());
        flood.back().send(TimedServer::request("/slow", "AKA"));
    };
    for (std::size_t i = 0; i < listen.searchWorkers; ++i) slowSearch();
    // Both workers must be busy before the queue is filled. Otherwise some of the next eight
    // searches might go to a worker, and the counts below would no longer be exact.
    timed.searches.awaitStarted(listen.searchWorkers);
    for (std::size_t i = 0; i < listen.maxQueued; ++i) slowSearch();
    std::this_thread::sleep_for(300ms);  // the rest of the flood reaches the queue

    auto began = std::chrono::steady_clock::now();
    RawConnection other(timed.server->port());
    other.send(TimedServer::request("/quick", "AKB"));
    auto answer = parseRaw(other.readAll());
    // Another key's single search is served in its turn, within its limit.
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.code, "OK");
    EXPECT_LT(std::chrono::steady_clock::now() - began, listen.searchTimeLimit);

    // The flooding key queued no more than its share (a quarter of the queue); the rest was refused.
    std::map<std::string, int> flooded;
    for (auto& connection : flood) ++flooded[parseRaw(connection.readAll()).code];
    // With a queue of 8 the share is 2. Of the ten slow searches, two run at once and two are
    // queued, which makes 4 OK, and the other 6 are answered ServerBusy.
    const int share = static_cast<int>(listen.maxQueued / 4);
    EXPECT_EQ(flooded["OK"], static_cast<int>(listen.searchWorkers) + share);
    EXPECT_EQ(flooded["ServerBusy"], static_cast<int>(listen.maxQueued) - share);
    auto started = timed.searches.started();
    auto quick = std::find(started.begin(), started.end(), "/quick");
    // At most three searches may start ahead of "/quick": the two already running and one from the
    // queue. In plain order of arrival all four of the flooding key's searches would come first.
    // If "/quick" never ran, find gives the end, at 4, and this fails too.
    EXPECT_LE(quick - started.begin(), static_cast<std::ptrdiff_t>(listen.searchWorkers) + 1);
}

TEST_F(WireTest, ASearchWhoseTimeRanOutInTheQueueIsRefusedWithoutRunning) {
    listen.searchWorkers = 1;
    listen.searchTimeLimit = 300ms;
    TimedServer timed(*service, listen);
    ASSERT_TRUE(timed.server);
    RawConnection first(timed.server->port());
    first.send(TimedServer::request("/held", "AKA"));
    // The only worker must be held before the second search is sent, so that the second one has to
    // queue.
    timed.searches.awaitStarted(1);
    RawConnection waiting(timed.server->port());
    waiting.send(TimedServer::request("/quick", "AKB"));
    // The release comes only after the waiting search has used up its whole limit in the queue.
    // Released sooner, it could still run and be answered OK.
    std::this_thread::sleep_for(listen.searchTimeLimit + 300ms);
    timed.searches.release();

    const std::string reply = waiting.readAll();
    EXPECT_EQ(parseRaw(reply).status, 503);
    EXPECT_EQ(parseRaw(reply).code, "SearchTimeout");
    // TimedSearches gives its own refusals an empty message, so this word shows that the reply
    // came from the queue and not from a search that was stopped while running.
    EXPECT_NE(reply.find("waited"), std::string::npos) << reply;
    EXPECT_EQ(timed.searches.started(), std::vector<std::string>{"/held"});
    EXPECT_EQ(parseRaw(first.readAll()).code, "OK");
}

TEST(InterruptionTest, StopsAReadThatWouldRunForeverAndSaysWhy) {
    // Stands for a search whose client went or a server that stops: it answers after a moment.
    class AfterAMoment : public Interruption {
    public:
        ravix::Expected<void, Failure> check() override {
            if (std::chrono::steady_clock::now() < until_) return {};
            return clientGone("ClientGone", "the client closed its connection");
        }

    private:
        // The clock starts when the object is made, so it is created right before the read it is
        // meant to stop.
        std::chrono::steady_clock::time_point until_ = std::chrono::steady_clock::now() + 100ms;
    };
    testsupport::TempDir dir;
    // Interrupting has to work for a database in a file and for one held in memory.
    for (std::string path : {(dir.path() / "file.db").string(), std::string(":memory:")}) {
        auto db = *Database::open(path);
        AfterAMoment interruption;
        auto began = std::chrono::steady_clock::now();
        auto endless = db->read(
            [](Connection& c) -> Result<std::int64_t> {
                std::int64_t count = 0;
                // The recursion has no end, and count(*) can give its row only after the last one,
                // so the row callback is never reached. The interruption therefore has to take
                // effect inside the running statement and not between rows.
                if (auto ran = c.run("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n)"
                                     " SELECT count(*) FROM n",
                                     {}, [&](const Row& row) { count = row.integer(0); }); !ran) {
                    // The callback reports the stopped statement as a storage failure. The code
                    // expected below is nevertheless ClientGone, so read() must put the
                    // interruption's reason in place of that error.
                    return storageFailure(ran.error());
                }
                return count;
            },
            &interruption);
        ASSERT_FALSE(endless.ok()) << path;
        EXPECT_EQ(endless.error().code, "ClientGone") << path;
        EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << path;
        // The connection serves the next read as usual.
        EXPECT_TRUE(db->read([](Connection& c) -> Result<bool> {
            // A stop that lingered on the connection would make even this trivial statement fail.
            if (auto ran = c.run("SELECT 1"); !ran) return storageFailure(ran.error());
            return true;
        }).ok()) << path;
    }
}

}  // namespace
}  // namespace local::testing
