// Syslog listeners over real sockets, their records caught by a sink in place of the store: every
// transport and framing, what is counted (cut frames, refused frames and connections, idle ones),
// and the push back on a TCP sender while the sink cannot store.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "local/core/failure.h"
#include "local/intake/syslog_listener.h"
#include "local/wire/tls_files.h"
#include "support/process.h"
#include "support/sockets.h"
#include "support/temp_dir.h"

namespace local {
namespace {

// Keeps every record it is given; answers Retry while `holding`.
struct CatchingSink {
    std::mutex mutex;
    std::vector<Json> records;
    std::atomic<bool> holding{false};
    std::atomic<int> batches{0};

    RecordSink sink() {
        return [this](std::string_view lines, std::size_t count) {
            if (holding) return DeliveryOutcome{Delivery::Retry, "held by the test"};
            std::lock_guard lock(mutex);
            std::size_t seen = 0;
            for (std::size_t at = 0; at <= lines.size(); ++seen) {
                auto end = std::min(lines.find('\n', at), lines.size());
                records.push_back(Json::parse(lines.substr(at, end - at)));
                at = end + 1;
            }
            EXPECT_EQ(seen, count);
            ++batches;
            return DeliveryOutcome{};
        };
    }
    // The records, once there are `count` (or after 30 seconds).
    std::vector<Json> waitFor(std::size_t count) {
        for (int i = 0; i < 3000; ++i) {
            {
                std::lock_guard lock(mutex);
                if (records.size() >= count) return records;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard lock(mutex);
        return records;
    }
};

std::unique_ptr<SyslogListener> openListener(SyslogTransport transport, CatchingSink& sink, SyslogLimits limits = {},
                                             const SyslogTlsFiles& tls = {}) {
    auto opened = SyslogListener::open({transport, "127.0.0.1", 0, "unit-test"}, limits, tls, "unit-test", sink.sink());
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
    if (!opened) return nullptr;
    (*opened)->start();
    return *std::move(opened);
}

int connectTo(int port, int type) {
    int fd = testsupport::connectLoopback(port, type);
    EXPECT_GE(fd, 0) << "cannot connect to port " << port;
    return fd;
}

void sendAll(int fd, std::string_view bytes) { ASSERT_TRUE(testsupport::sendAll(fd, bytes)); }

using testsupport::octetCounted;

// Waits until the peer closes the connection (or 10 seconds pass); true when it did.
bool closedByPeer(int fd) {
    pollfd watched{fd, POLLIN, 0};
    char byte;
    return ::poll(&watched, 1, 10000) == 1 && ::recv(fd, &byte, 1, 0) <= 0;
}

std::vector<std::string> messagesOf(const std::vector<Json>& records) {
    std::vector<std::string> messages;
    for (const auto& r : records) messages.push_back(r["message"]);
    std::sort(messages.begin(), messages.end());
    return messages;
}

TEST(SyslogListenerTest, UdpDatagramsEachAMessage) {
    CatchingSink sink;
    auto listener = openListener(SyslogTransport::Udp, sink, SyslogLimits{600, 4, std::chrono::seconds(60), 1 << 20});
    ASSERT_TRUE(listener);
    int fd = connectTo(listener->port(), SOCK_DGRAM);
    for (int n = 0; n < 50; ++n) sendAll(fd, "<14>1 2024-05-01T10:00:00Z h app - - - datagram " + std::to_string(n));
    sendAll(fd, "<14>" + std::string(700, 'x'));  // past the limit: refused and counted
    sendAll(fd, "<11>Jan  2 05:00:00 web1 sshd[7]: last");
    auto records = sink.waitFor(51);
    ::close(fd);
    ASSERT_EQ(records.size(), 51u);
    EXPECT_EQ(records[0]["message"], "datagram 0");
    EXPECT_EQ(records[0]["app"], "app");
    EXPECT_EQ(records[50]["app"], "sshd");
    listener->stop();
    auto counts = listener->counts();
    EXPECT_EQ(counts.received, 51u);
    EXPECT_EQ(counts.stored, 51u);
    EXPECT_EQ(counts.refusedFrames, 1u);
    auto view = listener->statusView();
    EXPECT_EQ(view["listener"], "udp://127.0.0.1:" + std::to_string(listener->port()));
    EXPECT_EQ(view["unitCode"], "unit-test");
    EXPECT_EQ(view["stored"], 51);
    EXPECT_EQ(view["refusedFrames"], 1);
}

TEST(SyslogListenerTest, UdpDatagramsTheKernelHadNoRoomForAreCounted) {
    CatchingSink sink;
    sink.holding = true;
    SyslogLimits limits;
    limits.udpBufferBytes = 64 * 1024;
    auto listener = openListener(SyslogTransport::Udp, sink, limits);
    ASSERT_TRUE(listener);
    int fd = connectTo(listener->port(), SOCK_DGRAM);
    // While nothing can be stored, the batches fill, the reader waits, and the socket's small buffer
    // overflows.
    const std::string datagram = "<14>1 - h app - - - " + std::string(400, 'u');
    constexpr std::uint64_t sent = 40000;
    for (std::uint64_t n = 0; n < sent; ++n) sendAll(fd, datagram);
    ::close(fd);
    sink.holding = false;
    // Nothing follows the drops (the last datagrams were the ones dropped): they are counted all
    // the same.
    for (int i = 0; i < 300 && listener->counts().received + listener->counts().kernelDropped < sent; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    listener->stop();
    auto counts = listener->counts();
    EXPECT_GT(counts.kernelDropped, 0u);
    // Every datagram is either stored or counted as dropped.
    EXPECT_EQ(counts.received + counts.kernelDropped, sent);
    EXPECT_EQ(counts.stored, counts.received);
}

TEST(SyslogListenerTest, TcpFramingsPerConnectionAndWhatTheyCount) {
    CatchingSink sink;
    auto listener = openListener(SyslogTransport::Tcp, sink, SyslogLimits{600, 4, std::chrono::seconds(60), 1 << 20});
    ASSERT_TRUE(listener);
    int counted = connectTo(listener->port(), SOCK_STREAM);
    sendAll(counted, octetCounted("<13>1 - h a - - - counted one") + octetCounted("<13>1 - h a - - - counted\ntwo"));
    int lines = connectTo(listener->port(), SOCK_STREAM);
    sendAll(lines, "<13>Jan  2 05:00:00 h a: line one\r\n<13>Jan  2 05:00:00 h a: line two\n<13>unended");
    ::close(lines);  // its last line, without its line feed, is ended by the close
    ASSERT_EQ(sink.waitFor(5).size(), 5u);
    sendAll(counted, "40 <13>1 - h a - - - cut");
    ::close(counted);  // within a frame: dropped and counted

    int tooLong = connectTo(listener->port(), SOCK_STREAM);
    sendAll(tooLong, "601 <13>");
    EXPECT_TRUE(closedByPeer(tooLong));
    ::close(tooLong);
    int notANumber = connectTo(listener->port(), SOCK_STREAM);
    sendAll(notANumber, "12x <13>");
    EXPECT_TRUE(closedByPeer(notANumber));
    ::close(notANumber);

    listener->stop();
    EXPECT_EQ(messagesOf(sink.records),
              (std::vector<std::string>{"counted\ntwo", "counted one", "line one", "line two", "unended"}));
    auto counts = listener->counts();
    EXPECT_EQ(counts.stored, 5u);
    EXPECT_EQ(counts.cutFrames, 1u);
    EXPECT_EQ(counts.refusedFrames, 2u);
}

TEST(SyslogListenerTest, AStopReadsWhatWasAlreadySent) {
    CatchingSink sink;
    auto tcp = openListener(SyslogTransport::Tcp, sink);
    auto udp = openListener(SyslogTransport::Udp, sink);
    ASSERT_TRUE(tcp && udp);
    int stream = connectTo(tcp->port(), SOCK_STREAM), datagrams = connectTo(udp->port(), SOCK_DGRAM);
    // A first message on each, once stored, says both are being read (a connection still waiting in
    // the listening queue at a stop is not taken).
    sendAll(stream, octetCounted("<13>1 - h a - - - first"));
    sendAll(datagrams, "<13>1 - h a - - - first");
    ASSERT_EQ(sink.waitFor(2).size(), 2u);
    std::string frames;
    for (int n = 0; n < 200; ++n) {
        frames += octetCounted("<13>1 - h a - - - tcp " + std::to_string(n));
        sendAll(datagrams, "<13>1 - h a - - - udp " + std::to_string(n));
    }
    sendAll(stream, frames);
    // Sent, and held by the kernel on the listeners' side: a stop at once still stores all of it.
    tcp->stop();
    udp->stop();
    EXPECT_EQ(tcp->counts().stored + udp->counts().stored, 402u);
    EXPECT_EQ(sink.records.size(), 402u);
    ::close(stream);
    ::close(datagrams);
}

TEST(SyslogListenerTest, ConnectionLimitAndIdleLimit) {
    CatchingSink sink;
    auto listener = openListener(SyslogTransport::Tcp, sink, SyslogLimits{1024, 2, std::chrono::seconds(1), 1 << 20});
    ASSERT_TRUE(listener);
    int first = connectTo(listener->port(), SOCK_STREAM), second = connectTo(listener->port(), SOCK_STREAM);
    sendAll(first, "<13>one\n");
    sendAll(second, "<13>two\n");
    ASSERT_EQ(sink.waitFor(2).size(), 2u);
    int third = connectTo(listener->port(), SOCK_STREAM);
    EXPECT_TRUE(closedByPeer(third));  // past --syslog-max-connections
    // The two that stay silent are closed after the idle limit, which frees their places.
    EXPECT_TRUE(closedByPeer(first));
    EXPECT_TRUE(closedByPeer(second));
    int fourth = connectTo(listener->port(), SOCK_STREAM);
    sendAll(fourth, "<13>four\n");
    EXPECT_EQ(sink.waitFor(3).size(), 3u);
    for (int fd : {first, second, third, fourth}) ::close(fd);
    listener->stop();
    auto counts = listener->counts();
    EXPECT_EQ(counts.refusedConnections, 1u);
    EXPECT_GE(counts.idleClosed, 2u);
}

TEST(SyslogListenerTest, ASinkThatCannotStorePushesTheSenderBackAndLosesNothing) {
    CatchingSink sink;
    sink.holding = true;
    auto listener = openListener(SyslogTransport::Tcp, sink);
    ASSERT_TRUE(listener);
    int fd = connectTo(listener->port(), SOCK_STREAM);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    // Send until the sender can send no more: the listener stopped reading, and the kernel's buffers
    // on both sides are full.
    std::string frame = octetCounted("<13>1 - h a - - - " + std::string(200, 'p'));
    std::size_t sentFrames = 0;
    std::string pending;
    for (int idle = 0; idle < 50;) {
        if (pending.empty()) {
            pending = frame;
            ++sentFrames;
        }
        auto sent = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            pending.erase(0, static_cast<std::size_t>(sent));
            idle = 0;
        } else {
            ++idle;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Far fewer than were sent could be held; the rest waits in the sockets.
    EXPECT_LT(listener->counts().received, sentFrames);
    EXPECT_EQ(listener->counts().stored, 0u);
    sink.holding = false;
    ::fcntl(fd, F_SETFL, 0);
    sendAll(fd, pending);
    ::close(fd);
    EXPECT_EQ(sink.waitFor(sentFrames).size(), sentFrames);
    listener->stop();
    EXPECT_EQ(listener->counts().stored, sentFrames);
    EXPECT_EQ(listener->counts().lost, 0u);
}

// A TLS client of the listener: its handshake's outcome, and a frame sent when it succeeded.
bool sendOverTls(int port, const std::string& caFile, const std::string& bytes, const std::string& certFile = "",
                 const std::string& keyFile = "") {
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_load_verify_locations(context.get(), caFile.c_str(), nullptr);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    if (!certFile.empty()) {
        SSL_CTX_use_certificate_chain_file(context.get(), certFile.c_str());
        SSL_CTX_use_PrivateKey_file(context.get(), keyFile.c_str(), SSL_FILETYPE_PEM);
    }
    int fd = connectTo(port, SOCK_STREAM);
    std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(context.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    SSL_set1_host(ssl.get(), "127.0.0.1");
    bool shaken = SSL_connect(ssl.get()) == 1 && SSL_write(ssl.get(), bytes.data(), static_cast<int>(bytes.size())) > 0;
    // The client ends its side; the server answers with its own end once it read everything. With
    // TLS 1.3 a refused client certificate shows only here, as an alert in place of that end.
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (shaken) SSL_shutdown(ssl.get());
    char byte;
    if (shaken) shaken = SSL_read(ssl.get(), &byte, 1) == 0 && SSL_get_error(ssl.get(), 0) == SSL_ERROR_ZERO_RETURN;
    ::close(fd);
    return shaken;
}

TEST(SyslogListenerTest, TlsWithAndWithoutClientCertificates) {
    testsupport::TempDir dir;
    auto files = selfSignedTls(dir.path() / "tls");
    ASSERT_TRUE(files.ok()) << files.error();
    CatchingSink sink;
    auto listener = openListener(SyslogTransport::Tls, sink, {}, {files->serverCert, files->serverKey, ""});
    ASSERT_TRUE(listener);
    EXPECT_TRUE(sendOverTls(listener->port(), files->caCert, octetCounted("<13>1 - h a - - - over tls")));
    EXPECT_EQ(messagesOf(sink.waitFor(1)), std::vector<std::string>{"over tls"});
    listener->stop();

    // Asked for client certificates from the CA: a client without one gets nothing in; one with a
    // certificate that CA signed for clients does.
    auto folder = dir.path() / "tls";
    auto made = testsupport::runProgram(
        "sh", {"-c", "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=sender "
                     "-keyout client-key.pem -out client.csr 2>&1 && "
                     "printf 'extendedKeyUsage=clientAuth\\n' > client.ext && "
                     "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 1 "
                     "-extfile client.ext -out client.pem 2>&1"},
        folder);
    ASSERT_EQ(made.status, 0) << made.out;
    CatchingSink strict;
    auto checking = openListener(SyslogTransport::Tls, strict, {}, {files->serverCert, files->serverKey, files->caCert});
    ASSERT_TRUE(checking);
    EXPECT_FALSE(sendOverTls(checking->port(), files->caCert, octetCounted("<13>1 - h a - - - anonymous")));
    EXPECT_TRUE(sendOverTls(checking->port(), files->caCert, octetCounted("<13>1 - h a - - - with a certificate"),
                            (folder / "client.pem").string(), (folder / "client-key.pem").string()));
    EXPECT_EQ(messagesOf(strict.waitFor(1)), std::vector<std::string>{"with a certificate"});
    checking->stop();
}

TEST(SyslogListenerTest, StartRefusalsNameTheListener) {
    CatchingSink sink;
    auto noCertificate = SyslogListener::open({SyslogTransport::Tls, "127.0.0.1", 0, "u"}, {}, {}, "u", sink.sink());
    ASSERT_FALSE(noCertificate.ok());
    EXPECT_NE(noCertificate.error().find("--syslog-tls 127.0.0.1:0: a TLS listener needs a certificate"),
              std::string::npos)
        << noCertificate.error();
    auto first = openListener(SyslogTransport::Tcp, sink);
    ASSERT_TRUE(first);
    auto taken = SyslogListener::open({SyslogTransport::Tcp, "127.0.0.1", first->port(), "u"}, {}, {}, "u", sink.sink());
    ASSERT_FALSE(taken.ok());
    EXPECT_NE(taken.error().find("cannot listen on --syslog-tcp 127.0.0.1:" + std::to_string(first->port())),
              std::string::npos)
        << taken.error();
}

}  // namespace
}  // namespace local
