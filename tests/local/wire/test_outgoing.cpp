// Writing a reply: the head every reply carries, HEAD requests answered with the head alone, and a
// file sent a piece at a time as the client takes it, whole or as short as the file became.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "local/wire/http_reply.h"
#include "local/wire/outgoing.h"

namespace local {
namespace {

// A reply written into one end of a socket pair and read from the other, as a client would.
class WriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
        int small = 16 * 1024;  // so that a file of a few pieces cannot go out in one call
        ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        link = std::make_unique<Link>(ends[0], descriptors);
        client = ends[1];
    }
    void TearDown() override { ::close(client); }

    // Writes the whole reply, reading whenever the socket is full; what the client received.
    std::string writeAll(Outgoing& out, std::size_t& written) {
        std::string received;
        for (int rounds = 0; rounds < 100000; ++rounds) {
            WriteStop stop = writeSome(*link, out, written);
            drain(received);
            if (stop == WriteStop::Done) break;
            ++waits;
            EXPECT_EQ(stop, WriteStop::WaitsToWrite);
            if (stop != WriteStop::WaitsToWrite) break;
        }
        drain(received);
        return received;
    }
    void drain(std::string& received) {
        char buffer[8192];
        for (ssize_t n; (n = ::recv(client, buffer, sizeof buffer, 0)) > 0;) {
            received.append(buffer, static_cast<std::size_t>(n));
        }
    }
    static std::shared_ptr<std::FILE> fileWith(const std::string& bytes) {
        std::shared_ptr<std::FILE> file(std::tmpfile(), std::fclose);
        std::fwrite(bytes.data(), 1, bytes.size(), file.get());
        std::fflush(file.get());
        return file;
    }
    static std::string sampleBytes(std::size_t size) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
        return bytes;
    }

    DescriptorCount descriptors;
    std::unique_ptr<Link> link;
    int client = -1;
    int waits = 0;  // times the socket was full and the client had to read first
};

TEST(ReplyHeadTest, CarriesStatusTypeLengthExtraHeadersAndClose) {
    EXPECT_EQ(replyHead(405, "application/json; charset=utf-8", 27, "Allow: GET, POST\r\n"),
              "HTTP/1.1 405 Method Not Allowed\r\n"
              "Content-Type: application/json; charset=utf-8\r\n"
              "Content-Length: 27\r\n"
              "Allow: GET, POST\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_EQ(replyHead(299, "text/plain", 0), "HTTP/1.1 299 Error\r\nContent-Type: text/plain\r\n"
                                               "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(WriteTest, AFileGoesOutWholeAfterItsHeadAPieceAtATime) {
    const std::string content = sampleBytes(3 * filePiece + 123);
    WireReply reply{200, "application/octet-stream", "", "", fileWith(content), content.size()};
    Outgoing out = outgoingOf(reply, false);
    std::size_t written = 0;
    const std::string received = writeAll(out, written);
    const std::string head = replyHead(200, "application/octet-stream", content.size());
    EXPECT_EQ(received.size(), head.size() + content.size());
    EXPECT_TRUE(received == head + content) << "the bytes differ from the head and file";
    EXPECT_EQ(written, received.size());
    EXPECT_GT(waits, 0);  // the client took it in several reads
    EXPECT_LE(out.piece.capacity(), 2 * filePiece);  // never the whole file at once
}

TEST_F(WriteTest, AFileThatShrankEndsTheReplyShortAndAHeadRequestGetsTheHeadAlone) {
    const std::string content = sampleBytes(1000);
    WireReply shrunk{200, "text/plain", "", "", fileWith(content), 5000};
    Outgoing out = outgoingOf(shrunk, false);
    std::size_t written = 0;
    EXPECT_EQ(writeAll(out, written), replyHead(200, "text/plain", 5000) + content);

    WireReply body{200, "application/json", "X-A: 1\r\n", R"({"code":"OK"})", nullptr, 0};
    Outgoing headOnly = outgoingOf(body, true);
    written = 0;
    EXPECT_EQ(writeAll(headOnly, written), replyHead(200, "application/json", 13, "X-A: 1\r\n"));
}

TEST_F(WriteTest, AClosedClientFailsTheWrite) {
    Outgoing out = outgoingOf(WireReply{200, "text/plain", "", sampleBytes(200000), nullptr, 0}, false);
    ::close(client);
    client = -1;
    std::size_t written = 0;
    EXPECT_EQ(writeSome(*link, out, written), WriteStop::Failed);
}

}  // namespace
}  // namespace local
