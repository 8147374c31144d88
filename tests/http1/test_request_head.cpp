// The strict reading of a request head: where it ends, and every shape a server refuses.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "feed.h"
#include "http1/lines.h"
#include "http1/request_head.h"

namespace http1::testing {
namespace {

// Feeds request heads to the parser in pieces, as a server would receive them, and checks the
// exact error or the exact framing and headers that come out. readHead lets HeadEnd look for the
// end in the bytes gathered so far, then gives parseRequestHead the head alone, under the limits
// set here. The two table tests repeat each case for each piece size, so a result that depends on
// where the input was cut fails. They check the end before the parse result, because parsing
// happens only once an end was found.
constexpr RequestRules rules{.maxTargetBytes = 32, .maxBodyBytes = 1000};

// Feeds `input` to HeadEnd in pieces, as a server receives it, and parses the head once it ends.
struct Read {
    std::optional<HeadEnd::Found> end;
    // The starting value is itself an error, the same Empty that a head without a request line
    // gives. A head that never ended would look like a refusal, so the table tests look at end
    // first.
    std::variant<RequestHead, RequestError> parsed = RequestError{RequestProblem::Empty};
};
// A piece of 0 means the whole input at once: the step is then input.size() and the loop runs a
// single round. An empty input runs no round and leaves end unset.
Read readHead(std::string_view input, std::size_t piece) {
    Read read;
    HeadEnd headEnd;
    std::string received;
    for (std::size_t at = 0; at < input.size() && !read.end; at += piece == 0 ? input.size() : piece) {
        received.append(pieceAt(input, at, piece));
        // The search gets everything received so far, not just the new piece, because the two line
        // ends may arrive in different pieces.
        read.end = headEnd.find(received);
    }
    // Cuts off the last line's end, the blank line and any body bytes that came with the last
    // piece. For "GET /a?q=1 HTTP/1.1\r\nHost: x\r\n\r\nrest" the parser sees 28 bytes, up to the
    // x of the host.
    if (read.end) read.parsed = parseRequestHead(std::string_view(received).substr(0, read.end->headBytes), rules);
    return read;
}

TEST(RequestHeadTest, ShapesThatTwoPartiesCouldReadDifferentlyAreRefused) {
    // Well formed as far as it goes, so the refusal comes from what a case appends to it.
    const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n";
    struct Case {
        const char* name;
        std::string request;
        RequestProblem problem;
        // Header lines count from 1 at Host, without the request line: in the folded cases Host is
        // 1, X-A is 2 and the continuation is 3. It stays 0 where the error points at no line, as
        // for a bad request line or a missing Host.
        std::size_t line = 0;
        // The name or value at fault as the request spelled it: the repeated length reports
        // content-length, in the lower case of its second line.
        std::string detail = {};
    };
    // Limits are tested one past their edge: "/" and 32 letters make a target of 33 bytes against
    // 32, and a length of 1001 stands against 1000. The length of 19 digits has the value 1, so it
    // is refused for its digits, not its size. A repeated length is refused even though both
    // values agree.
    const Case cases[] = {
        {"no request line", "\r\n\r\n", RequestProblem::Empty},
        {"two blanks in the request line", "GET  /a HTTP/1.1\r\nHost: x\r\n\r\n", RequestProblem::BadRequestLine},
        {"no version", "GET /a\r\nHost: x\r\n\r\n", RequestProblem::BadRequestLine},
        {"HTTP/2.0", "GET /a HTTP/2.0\r\nHost: x\r\n\r\n", RequestProblem::BadRequestLine},
        {"method not a token", "G(T /a HTTP/1.1\r\nHost: x\r\n\r\n", RequestProblem::BadRequestLine},
        {"target past its limit", "GET /" + std::string(32, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
         RequestProblem::TargetTooLong},
        {"control in the target", "GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n", RequestProblem::TargetControl},
        {"folded line", get + "X-A: a\r\n b\r\n\r\n", RequestProblem::FoldedLine, 3},
        {"folded with a tab", get + "X-A: a\r\n\tb\r\n\r\n", RequestProblem::FoldedLine, 3},
        {"no colon", get + "X-Broken header\r\n\r\n", RequestProblem::NoColon, 2},
        {"a lone CR line inside the head", "GET /a HTTP/1.1\nHost: x\n\r\nX: y\r\n\r\n", RequestProblem::NoColon, 2},
        {"blank before the colon", get + "Content-Length : 1\r\n\r\n", RequestProblem::BadName, 2},
        {"empty name", get + ": v\r\n\r\n", RequestProblem::BadName, 2},
        {"control in a value", get + "X-A: a\x7f\r\n\r\n", RequestProblem::ControlInValue, 2, "X-A"},
        {"length twice", get + "Content-Length: 1\r\ncontent-length: 1\r\n\r\n", RequestProblem::GivenTwice, 3,
         "content-length"},
        {"chunked twice", get + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         RequestProblem::GivenTwice, 3, "Transfer-Encoding"},
        {"coding twice", get + "Content-Encoding: gzip\r\nContent-Encoding: gzip\r\n\r\n", RequestProblem::GivenTwice,
         3, "Content-Encoding"},
        {"Host twice", get + "Host: y\r\n\r\n", RequestProblem::GivenTwice, 0, "Host"},
        {"unknown expectation", get + "Expect: 200-ok\r\n\r\n", RequestProblem::UnknownExpectation, 2},
        {"no Host in HTTP/1.1", "GET /a HTTP/1.1\r\n\r\n", RequestProblem::NoHost},
        {"length beside chunked", get + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
         RequestProblem::LengthBesideChunked},
        {"another transfer coding", get + "Transfer-Encoding: gzip, chunked\r\n\r\n",
         RequestProblem::BadTransferCoding, 0, "gzip, chunked"},
        {"negative length", get + "Content-Length: -1\r\n\r\n", RequestProblem::BadLength, 0, "-1"},
        {"length with a sign", get + "Content-Length: +1\r\n\r\n", RequestProblem::BadLength, 0, "+1"},
        {"length not a number", get + "Content-Length: 19x\r\n\r\n", RequestProblem::BadLength, 0, "19x"},
        {"length of 19 digits", get + "Content-Length: 0000000000000000001\r\n\r\n", RequestProblem::BadLength, 0,
         "0000000000000000001"},
        {"length past the body limit", get + "Content-Length: 1001\r\n\r\n", RequestProblem::LengthTooLarge},
        {"unknown content coding", get + "Content-Encoding: br\r\n\r\n", RequestProblem::BadContentCoding, 0, "br"},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : pieceSizes) {
            auto read = readHead(c.request, piece);
            // Refused heads have an end too: HeadEnd only finds where the head stops, and the
            // parser judges what is in it.
            ASSERT_TRUE(read.end.has_value()) << c.name << fedAs(piece);
            auto* error = std::get_if<RequestError>(&read.parsed);
            // get_if gives null when a head was parsed, so this must stop the test before error is
            // read below.
            ASSERT_NE(error, nullptr) << c.name << fedAs(piece);
            EXPECT_EQ(error->problem, c.problem) << c.name << fedAs(piece);
            EXPECT_EQ(error->line, c.line) << c.name << fedAs(piece);
            EXPECT_EQ(error->detail, c.detail) << c.name << fedAs(piece);
        }
    }
}

TEST(RequestHeadTest, WellFormedHeadsGiveTheirFramingAndHeaders) {
    struct Case {
        const char* name;
        std::string request;
        // skip covers the last line's end and the blank line, so the body starts at headBytes +
        // skip. Where CR LF is followed by a bare LF, the CR stays in the head: 19 + 2 + 7 + 1 =
        // 29, and skip is the two line feeds.
        std::size_t headBytes, skip;
        Framing framing;
        std::uint64_t contentLength = 0;
        bool compressed = false, expectContinue = false, http10 = false;
    };
    const Case cases[] = {
        {"plain GET", "GET /a?q=1 HTTP/1.1\r\nHost: x\r\n\r\nrest", 28, 4, Framing::None},
        {"bare line feeds", "GET /a?q=1 HTTP/1.1\nHost: x\n\nrest", 27, 2, Framing::None},
        {"CR LF then a bare LF", "GET /a?q=1 HTTP/1.1\r\nHost: x\r\n\nrest", 29, 2, Framing::None},
        {"HTTP/1.0 without Host", "GET /a?q=1 HTTP/1.0\r\n\r\n", 19, 4, Framing::None, 0, false, false, true},
        {"length", "POST /a?q=1 HTTP/1.1\r\nHost: x\r\ncontent-LENGTH:  1000 \r\n\r\n", 53, 4, Framing::Length,
         1000},
        {"chunked in capitals, gzip", "POST /a?q=1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: CHUNKED\r\n"
                                      "Content-Encoding: x-gzip\r\nExpect: 100-Continue\r\n\r\n",
         105, 4, Framing::Chunked, 0, true, true},
        {"deflate", "POST /a?q=1 HTTP/1.1\r\nHost: x\r\nContent-Encoding: deflate\r\nContent-Length: 0\r\n\r\n",
         75, 4, Framing::Length, 0, true},
        {"identity", "POST /a?q=1 HTTP/1.1\r\nHost: x\r\nContent-Encoding: identity\r\nContent-Length: 3\r\n\r\n",
         76, 4, Framing::Length, 3},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : pieceSizes) {
            auto read = readHead(c.request, piece);
            ASSERT_TRUE(read.end.has_value()) << c.name << fedAs(piece);
            EXPECT_EQ(read.end->headBytes, c.headBytes) << c.name << fedAs(piece);
            EXPECT_EQ(read.end->skip, c.skip) << c.name << fedAs(piece);
            auto* head = std::get_if<RequestHead>(&read.parsed);
            ASSERT_NE(head, nullptr) << c.name << fedAs(piece);
            EXPECT_EQ(head->target, "/a?q=1") << c.name;
            EXPECT_EQ(head->framing, c.framing) << c.name;
            EXPECT_EQ(head->contentLength, c.contentLength) << c.name;
            EXPECT_EQ(head->compressed, c.compressed) << c.name;
            EXPECT_EQ(head->expectContinue, c.expectContinue) << c.name;
            EXPECT_EQ(head->http10, c.http10) << c.name;
        }
    }
    // The framing, coding and connection headers stay with the wire; the others reach the handler.
    auto read = readHead("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\nTE: trailers\r\n"
                         "X-Date:  today \t\r\nUpgrade: h2c\r\nKeep-Alive: 5\r\nAuthorization: k\r\n\r\n",
                         0);
    // std::get throws if the variant holds an error, so a refusal here fails the test instead of
    // being read as a head.
    const auto& head = std::get<RequestHead>(read.parsed);
    // The headers keep their order of arrival, and the blanks around "today" are gone, the tab
    // included. Of the eight headers sent, five are held back.
    const decltype(head.headers) expected = {{"Host", "x"}, {"X-Date", "today"}, {"Authorization", "k"}};
    EXPECT_EQ(head.method, "POST");
    EXPECT_EQ(head.headers, expected);
}

TEST(RequestHeadTest, AHeadEndsOnlyAtTwoLineEndsInARow) {
    // A CR between two line feeds is not a blank line: the head goes on.
    for (const std::string partial : {"GET / HTTP/1.1\r\nHost: x\r\n", "GET / HTTP/1.1\nHost: x\n\r\n",
                                      "GET / HTTP/1.1\r\nHost: x\r\n\r"}) {
        for (std::size_t piece : pieceSizes) {
            // The last input is a single LF short of an end, so a search that already settled for
            // the CR would fail here.
            EXPECT_FALSE(readHead(partial, piece).end.has_value()) << partial << fedAs(piece);
        }
    }
    // Of the two endings, the first one in the bytes counts, wherever the pieces were cut.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}}) {
        auto read = readHead("GET / HTTP/1.1\r\nHost: x\r\n\r\nbody\n\nmore", piece);
        ASSERT_TRUE(read.end.has_value()) << piece;
        // 14 bytes of request line, 2 of line end and 7 of Host make 23. Taking the later "\n\n"
        // for the end would give 31 instead.
        EXPECT_EQ(read.end->headBytes, 23u) << piece;
        EXPECT_EQ(read.end->skip, 4u) << piece;
    }
}

}  // namespace
}  // namespace http1::testing
