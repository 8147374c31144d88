// The lenient reading of a response head, as a client reads one: folds joined, bare line feeds,
// informational heads skipped, and the shapes it still cannot read safely.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "feed.h"
#include "http1/response_head.h"

namespace http1::testing {
namespace {

// Feeds response bytes to a ResponseHeadParser and checks the head it builds, or the error it
// stops with, and which bytes it leaves for the body. readHead drives the parser step by step:
// each step says how much it consumed and whether it is done or failed, and the next piece starts
// where the last one stopped. Both tables repeat each case for each piece size, so the outcome
// must not depend on the cuts. The small limit here lets short inputs run past it.
constexpr std::size_t maxBytes = 64;

// What feeding one input gave: the head, or the error, and the bytes left for the body.
struct Read {
    // At most one of head and error is set. Neither is set when the input runs out before the head
    // ends.
    std::optional<ResponseHead> head;
    std::optional<ResponseError> error;
    std::string rest;
};

Read readHead(std::string_view input, std::size_t piece) {
    ResponseHeadParser parser(maxBytes);
    Read read;
    // The loop has no step of its own, since only the parser knows how many bytes it used.
    for (std::size_t at = 0; at < input.size();) {
        std::string_view bytes = pieceAt(input, at, piece);
        auto step = parser.next(bytes);
        // An error ends the reading at once; consumed is not looked at and rest stays empty.
        if (step.error) {
            read.error = step.error;
            return read;
        }
        at += step.consumed;
        if (step.done) {
            read.head = parser.head();
            // Taken from the whole input, not from the current piece, so it holds the unconsumed
            // end of this piece and all that was not yet fed.
            read.rest = std::string(input.substr(at));
            return read;
        }
        // Only the step that ends the head may leave bytes over. This holds across informational
        // heads too: the end of a 100 or 103 is not reported as done.
        EXPECT_EQ(step.consumed, bytes.size()) << "a head that has not ended takes all it is given";
    }
    return read;
}

TEST(ResponseHeadTest, ReadsWhatAClientNeedsLeniently) {
    struct Case {
        const char* name;
        std::string input;
        int status;
        // An absent length is nullopt, which differs from a length of 0. The same length given
        // twice still counts as one.
        std::optional<std::size_t> contentLength;
        // chunked is true only when it is the last coding: "gzip, Chunked" sets it, "chunked,
        // gzip" does not. gzip speaks of Content-Encoding alone, so gzip as a transfer coding
        // leaves it false.
        bool chunked = false, gzip = false;
        // Each fold with the blanks around it becomes one space: "/a", " \t b " and "\tc" give "/a
        // b c".
        std::string location = {};
    };
    const Case cases[] = {
        {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, 5},
        {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 5\n\nhello", 200, 5},
        {"no reason phrase", "HTTP/1.0 404 \r\n\r\nhello", 404, std::nullopt},
        {"the same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\nhello", 200, 5},
        {"informational heads skipped", "HTTP/1.1 100 Continue\r\nX: 1\r\n\r\nHTTP/1.1 103 Hints\r\n\r\n"
                                        "HTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nhello",
         201, 5},
        {"chunked last among codings", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\nhello", 200,
         std::nullopt, true},
        {"chunked not last", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\nhello", 200, std::nullopt},
        {"x-gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: X-GZIP\r\n\r\nhello", 200, std::nullopt, false, true},
        {"folded value joined with a blank", "HTTP/1.1 302 Found\r\nLocation: /a\r\n \t b \r\n\tc\r\n\r\nhello", 302,
         std::nullopt, false, false, "/a b c"},
        {"last Location counts", "HTTP/1.1 302 Found\r\nLocation: /a\r\nLocation:/b\r\n\r\nhello", 302, std::nullopt,
         false, false, "/b"},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : pieceSizes) {
            auto read = readHead(c.input, piece);
            ASSERT_TRUE(read.head.has_value()) << c.name << fedAs(piece);
            EXPECT_EQ(read.head->status, c.status) << c.name << fedAs(piece);
            EXPECT_EQ(read.head->contentLength, c.contentLength) << c.name << fedAs(piece);
            EXPECT_EQ(read.head->chunked, c.chunked) << c.name << fedAs(piece);
            EXPECT_EQ(read.head->gzip, c.gzip) << c.name << fedAs(piece);
            EXPECT_EQ(read.head->location, c.location) << c.name << fedAs(piece);
            // The body must come out whole at each piece size, even when its first bytes arrived
            // in the same piece as the end of the head.
            EXPECT_EQ(read.rest, "hello") << c.name << fedAs(piece);
        }
    }
}

TEST(ResponseHeadTest, RefusesWhatCannotBeReadSafely) {
    struct Case {
        const char* name;
        std::string input;
        ResponseProblem problem;
        // The whole status line when that is at fault, or the value of the bad length. For two
        // lengths that disagree it is the second, 6.
        std::string detail = {};
    };
    // The status must be three digits and at least 100, so 99, +20 and 099 all fail. The length
    // 18446744073709551616 is 2 to the power of 64, one more than 64 bits can hold.
    const Case cases[] = {
        {"not HTTP", "SSH-2.0-x\r\n\r\n", ResponseProblem::BadStatusLine, "SSH-2.0-x"},
        {"HTTP/2", "HTTP/2 200 OK\r\n\r\n", ResponseProblem::BadStatusLine, "HTTP/2 200 OK"},
        {"status of two digits", "HTTP/1.1 99  OK\r\n\r\n", ResponseProblem::BadStatusLine, "HTTP/1.1 99  OK"},
        {"status with a sign", "HTTP/1.1 +20 OK\r\n\r\n", ResponseProblem::BadStatusLine, "HTTP/1.1 +20 OK"},
        {"status below 100", "HTTP/1.1 099 OK\r\n\r\n", ResponseProblem::BadStatusLine, "HTTP/1.1 099 OK"},
        {"after an informational head", "HTTP/1.1 100 Continue\r\n\r\nnonsense\r\n\r\n",
         ResponseProblem::BadStatusLine, "nonsense"},
        {"fold before the first header", "HTTP/1.1 200 OK\r\n folded\r\n\r\n", ResponseProblem::FoldBeforeFirst},
        {"no colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", ResponseProblem::NoName},
        {"empty name", "HTTP/1.1 200 OK\r\n: v\r\n\r\n", ResponseProblem::NoName},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
         ResponseProblem::BadLength, "6"},
        {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n", ResponseProblem::BadLength, "5x"},
        {"length past 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n",
         ResponseProblem::BadLength, "18446744073709551616"},
        // The header lines count two bytes of line end each, bare LF or not: 3 lines of 20 are 66.
        {"header lines past the limit", "HTTP/1.1 200 OK\nX-1: aaaaaaaaaaaaaaa\nX-2: aaaaaaaaaaaaaaa\n"
                                        "X-3: aaaaaaaaaaaaaaa\n\n",
         ResponseProblem::TooLarge},
        {"status line past the limit", "HTTP/1.1 200 " + std::string(60, 'a') + "\r\n\r\n", ResponseProblem::TooLarge},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : pieceSizes) {
            auto read = readHead(c.input, piece);
            // The error must appear at each piece size, also when the bytes come singly and the
            // parser has to refuse in the middle of the input.
            ASSERT_TRUE(read.error.has_value()) << c.name << fedAs(piece);
            EXPECT_EQ(read.error->problem, c.problem) << c.name << fedAs(piece);
            EXPECT_EQ(read.error->detail, c.detail) << c.name << fedAs(piece);
        }
    }
    // Within the limit the same lines are read: 62 bytes with their line ends.
    auto read = readHead("HTTP/1.1 200 OK\nX-1: aaaaaaaaaaaaaaa\nX-2: aaaaaaaaaaaaaaa\nX-3: aaaaaaaaaaa\n\n", 1);
    // The lines count 22 + 22 + 18 = 62 against 64. The status line is not added to them: with its
    // 15 bytes the sum would be 77 and the head refused.
    EXPECT_TRUE(read.head.has_value());
}

}  // namespace
}  // namespace http1::testing
