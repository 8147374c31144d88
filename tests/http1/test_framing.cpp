// A body's framing: lengths, chunks with extensions and trailers, the end of the stream, and the
// bounds each side sets on chunked framing.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "feed.h"
#include "http1/framing.h"

namespace http1::testing {
namespace {

// Bounds like a server's: short lines, few size digits, small trailers.
constexpr ChunkRules strict{.maxLineBytes = 16, .maxSizeDigits = 4, .maxChunkBytes = 100, .maxTrailerBytes = 10};
// Bounds like a client's: long lines, sizes that fit, a count of trailer lines.
constexpr ChunkRules lenient{.maxLineBytes = 64, .maxChunkBytes = 1000, .maxTrailerLines = 2};

// done tells a complete body from one whose input ran out; after an error it stays false.
struct Read {
    std::string data;
    std::optional<FramingError> error;
    bool done = false;
};

// Takes the framer by value, so the caller's object is left alone and each run starts from a fresh
// state.
Read frame(BodyFramer framer, std::string_view input, std::size_t piece) {
    Read read;
    // Stops as soon as the body is complete, leaving any bytes behind it unread, as with a
    // following request on the same connection.
    for (std::size_t at = 0; at < input.size() && !framer.done();) {
        std::string_view bytes = pieceAt(input, at, piece);
        // One piece may need several steps, because a step returns a single run of data: two
        // chunks fed whole give their data in separate steps.
        while (!bytes.empty() && !framer.done()) {
            auto step = framer.next(bytes);
            if (step.error) {
                read.error = step.error;
                return read;
            }
            // A step that neither fails nor consumes anything would keep this loop going forever.
            EXPECT_GT(step.consumed, 0u);
            read.data.append(step.data);
            // The piece and the position in the input advance by the same amount, so the next
            // piece starts exactly where the framer stopped.
            bytes.remove_prefix(step.consumed);
            at += step.consumed;
        }
    }
    read.done = framer.done();
    return read;
}

TEST(FramingTest, HandsOutTheBodyBytesOfEachFraming) {
    struct Case {
        const char* name;
        Framing framing;
        std::uint64_t length;
        ChunkRules rules;
        std::string input;
        std::string data;
        bool done;
    };
    // Sizes are hexadecimal: 64 is 100 bytes, exactly the strict limit. The trailer "X-T: 12345"
    // has ten bytes and fills its limit, so the line end is not counted there. Until the stream
    // ends, text that looks like chunk framing passes through as data and done stays false, since
    // the framer cannot see the close.
    const Case cases[] = {
        {"length", Framing::Length, 5, strict, "hello, and what follows", "hello", true},
        {"length not all here", Framing::Length, 10, strict, "hello", "hello", false},
        {"length 0", Framing::Length, 0, strict, "next request", "", true},
        {"none", Framing::None, 0, strict, "next request", "", true},
        {"until the stream ends", Framing::UntilClose, 0, strict, "all of it\r\n0\r\n\r\n", "all of it\r\n0\r\n\r\n",
         false},
        {"chunks", Framing::Chunked, 0, strict, "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\nafter", "hello world", true},
        {"bare line feeds", Framing::Chunked, 0, strict, "5\nhello\n0\n\n", "hello", true},
        {"extensions and blanks", Framing::Chunked, 0, strict, "5 ;a=1\r\nhello\r\n0;b\r\n\r\n", "hello", true},
        {"capital hex digits", Framing::Chunked, 0, strict, "A\r\n0123456789\r\n0\r\n\r\n", "0123456789", true},
        {"trailers skipped", Framing::Chunked, 0, strict, "2\r\nhi\r\n0\r\nX-T: 12345\r\n\r\n", "hi", true},
        {"chunk at the limit", Framing::Chunked, 0, strict, "64\r\n" + std::string(100, 'a') + "\r\n0\r\n\r\n",
         std::string(100, 'a'), true},
        {"leading zeros when sizes only need to fit", Framing::Chunked, 0, lenient,
         "0000000000000000000002\r\nhi\r\n0\r\n\r\n", "hi", true},
        {"two trailer lines", Framing::Chunked, 0, lenient, "2\r\nhi\r\n0\r\nA: 1\r\nB: 2\r\n\r\n", "hi", true},
        {"cut in a chunk", Framing::Chunked, 0, strict, "5\r\nhel", "hel", false},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : pieceSizes) {
            auto read = frame(BodyFramer(c.framing, c.length, c.rules), c.input, piece);
            EXPECT_FALSE(read.error.has_value()) << c.name << fedAs(piece);
            EXPECT_EQ(read.data, c.data) << c.name << fedAs(piece);
            EXPECT_EQ(read.done, c.done) << c.name << fedAs(piece);
        }
    }
}

TEST(FramingTest, RefusesBrokenOrOversizedChunks) {
    struct Case {
        const char* name;
        ChunkRules rules;
        std::string input;
        FramingProblem problem;
        // Rows that leave this out still have it compared, and so demand an empty detail.
        std::string detail = {};
    };
    // The rows sit just past their bounds: 65 is 101 bytes against 100, 00005 has five digits
    // against four although its value is small, and a 1 with sixteen zeros is 2 to the power of
    // 64, one more than 64 bits hold. Two trailers of seven bytes make 14 against 10. The size
    // line has 16 characters before its line end, so a line limit of 16 leaves no room for that
    // much text.
    const Case cases[] = {
        {"size not hexadecimal", strict, "zz\r\nhello\r\n0\r\n\r\n", FramingProblem::BadChunkSize, "zz"},
        {"size with a prefix", strict, "0x5\r\nhello\r\n0\r\n\r\n", FramingProblem::BadChunkSize, "0x5"},
        {"size with a sign", strict, "+5\r\nhello\r\n0\r\n\r\n", FramingProblem::BadChunkSize, "+5"},
        {"no size", strict, ";ext\r\n", FramingProblem::BadChunkSize, ";ext"},
        {"too many digits", strict, "00005\r\nhello\r\n0\r\n\r\n", FramingProblem::BadChunkSize, "00005"},
        {"size past 64 bits", lenient, "10000000000000000\r\n", FramingProblem::BadChunkSize, "10000000000000000"},
        {"chunk past the limit", strict, "65\r\n", FramingProblem::ChunkTooLarge},
        {"data longer than its size", strict, "5\r\nhello!!\r\n0\r\n\r\n", FramingProblem::ChunkOverrun},
        {"size line past its limit", strict, "5;" + std::string(14, 'x') + "\r\nhello", FramingProblem::LineTooLong},
        {"trailer line past its limit", strict, "0\r\nX: " + std::string(20, 'x') + "\r\n\r\n",
         FramingProblem::LineTooLong},
        {"trailers past their bytes", strict, "0\r\nA: 1234\r\nB: 1234\r\n\r\n", FramingProblem::TrailersTooLong},
        {"trailers past their lines", lenient, "0\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", FramingProblem::TooManyTrailerLines},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : pieceSizes) {
            auto read = frame(BodyFramer(Framing::Chunked, 0, c.rules), c.input, piece);
            // Asserted because the lines below read through the optional.
            ASSERT_TRUE(read.error.has_value()) << c.name << fedAs(piece);
            EXPECT_EQ(read.error->problem, c.problem) << c.name << fedAs(piece);
            EXPECT_EQ(read.error->detail, c.detail) << c.name << fedAs(piece);
        }
    }
}

TEST(FramingTest, TellsHowMuchOfALengthOrChunkArrived) {
    BodyFramer length(Framing::Length, 10, strict);
    // The segment of a length-framed body is known before its first byte arrives.
    ASSERT_TRUE(length.segment().has_value());
    EXPECT_EQ(length.next("hel").data, "hel");
    EXPECT_EQ(length.segment()->received, 3u);
    EXPECT_EQ(length.segment()->size, 10u);

    BodyFramer chunks(Framing::Chunked, 0, strict);
    auto step = chunks.next("5\r\nhe");
    // One step takes the size line and the data behind it together: three bytes for "5\r\n" and
    // two for "he".
    EXPECT_EQ(step.consumed, 5u);
    EXPECT_EQ(step.data, "he");
    EXPECT_EQ(chunks.segment()->received, 2u);
    EXPECT_EQ(chunks.segment()->size, 5u);
    // The step ends with the chunk's data and leaves the line end behind it unconsumed, which is
    // why the same two bytes are handed in again below. A caller must always go on from consumed,
    // not from the end of what it passed in.
    EXPECT_EQ(chunks.next("llo\r\n").data, "llo");
    // Between chunks there is no segment: a cut there is a cut in the framing.
    EXPECT_EQ(chunks.next("\r\n").consumed, 2u);
    EXPECT_FALSE(chunks.segment().has_value());
}

}  // namespace
}  // namespace http1::testing
