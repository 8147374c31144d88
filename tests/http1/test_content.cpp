// A body's content coding undone within a limit: gzip and zlib, piece by piece, members, and the
// ways a stream can be broken.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <span>
#include <string>

#include "feed.h"
#include "http1/content.h"
#include "support/compress.h"

namespace http1::testing {
namespace {

using testsupport::compressed;

// Holds what it is given in small rooms, so that output also arrives in pieces; counts the bytes
// it was offered room for, to show that nothing past the limit is kept.
class SmallRooms : public Output {
public:
    // Hands out the same seven bytes each time, so what was written must be committed before the
    // next call.
    std::span<char> space() override { return room_; }
    // Copies the filled part out of the room, which can then be reused; count may be smaller than
    // the room.
    void commit(std::size_t count) override { kept.append(room_.data(), count); }
    std::string kept;

private:
    // Seven bytes are far fewer than the test text: its 74 bytes need at least eleven commits,
    // even when the input is fed whole.
    std::array<char, 7> room_{};
};

// error is empty only if all writes and the final finish() succeeded. After an error, body still
// holds what was decoded before it.
struct Decoded {
    std::string body;
    std::optional<ContentError> error;
};

Decoded decode(const ContentRules& rules, std::string_view input, std::size_t piece) {
    ContentDecoder decoder(rules);
    SmallRooms out;
    Decoded decoded;
    // Fed whole, the step is the input's size, so there is one write. Empty input gets no write at
    // all, and finish() alone decides whether that is acceptable.
    for (std::size_t at = 0; at < input.size() && !decoded.error; at += piece == 0 ? input.size() : piece) {
        decoded.error = decoder.write(pieceAt(input, at, piece), out);
        // Checked after failing writes too: the decoder's count must match what really reached the
        // output.
        EXPECT_EQ(decoder.size(), out.kept.size());
    }
    // A stream that stops early breaks no rule while it is being written; the gap shows only here.
    // After an earlier error finish() is not called, so the first error is the one reported.
    if (!decoded.error) decoded.error = decoder.finish();
    decoded.body = out.kept;
    return decoded;
}

const std::string text = "a log line that repeats, a log line that repeats, a log line that repeats\n";

TEST(ContentTest, DecodesWhatArrivesInPieces) {
    const ContentRules gzip{.compressed = true, .limit = 1000};
    const ContentRules client{.compressed = true, .limit = 1000, .membersMayFollow = true, .emptyIsComplete = true};
    struct Case {
        const char* name;
        ContentRules rules;
        std::string input;
        std::string body;
    };
    // The limit counts decoded bytes, and a body of exactly that size passes. The zlib row uses
    // the same rules as gzip, so the decoder has to tell the two formats apart by itself.
    const Case cases[] = {
        {"plain", {.limit = 1000}, text, text},
        {"plain at the limit", {.limit = text.size()}, text, text},
        {"gzip", gzip, compressed(text), text},
        {"zlib", gzip, compressed(text, 15), text},
        {"gzip at the limit", {.compressed = true, .limit = text.size()}, compressed(text), text},
        {"two members where they may follow", client, compressed(text) + compressed("more"), text + "more"},
        {"nothing where that is an empty body", client, "", ""},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : pieceSizes) {
            auto decoded = decode(c.rules, c.input, piece);
            EXPECT_FALSE(decoded.error.has_value()) << c.name << fedAs(piece);
            EXPECT_EQ(decoded.body, c.body) << c.name << fedAs(piece);
        }
    }
}

TEST(ContentTest, RefusesBrokenStreamsAndBodiesPastTheLimit) {
    const ContentRules gzip{.compressed = true, .limit = 1000};
    std::string corrupt = compressed(text);
    // Flips four bits of one byte in the middle of the stream, leaving its start and its length as
    // they were.
    corrupt[corrupt.size() / 2] ^= 0x55;
    const std::string whole = compressed(text);
    struct Case {
        const char* name;
        ContentRules rules;
        std::string input;
        ContentProblem problem;
    };
    // The last four bytes of a gzip member are its length field, so the stream cut there has
    // already yielded the whole body and must still be refused. The doubled stream is the one that
    // passes under rules that let members follow.
    const Case cases[] = {
        {"plain past the limit", {.limit = text.size() - 1}, text, ContentProblem::TooLarge},
        {"gzip past the limit", {.compressed = true, .limit = text.size() - 1}, whole, ContentProblem::TooLarge},
        {"not gzip", gzip, "plain text", ContentProblem::Corrupt},
        {"corrupt", gzip, corrupt, ContentProblem::Corrupt},
        {"cut short", gzip, whole.substr(0, whole.size() - 4), ContentProblem::CutShort},
        {"a second member where none may follow", gzip, whole + whole, ContentProblem::BytesAfterEnd},
        {"bytes after the end", gzip, whole + "x", ContentProblem::BytesAfterEnd},
        {"nothing where a stream is due", gzip, "", ContentProblem::CutShort},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : pieceSizes) {
            auto decoded = decode(c.rules, c.input, piece);
            ASSERT_TRUE(decoded.error.has_value()) << c.name << fedAs(piece);
            EXPECT_EQ(decoded.error->problem, c.problem) << c.name << fedAs(piece);
            EXPECT_LE(decoded.body.size(), c.rules.limit) << c.name << fedAs(piece);
        }
    }
    // zlib says what is wrong with a stream it cannot read.
    EXPECT_EQ(decode(gzip, "plain text", 0).error->detail, "incorrect header check");
}

TEST(ContentTest, ABombStopsAtTheLimitWithNothingPastItKept) {
    const std::uint64_t limit = 64 * 1024;
    // 16 MiB of one letter, 256 times the limit, packs into a small input.
    const std::string bomb = compressed(std::string(16 * 1024 * 1024, 'a'));
    // Pieces of 100 bytes also make the decoder stop in a later write than the first one.
    for (std::size_t piece : {std::size_t{0}, std::size_t{100}}) {
        auto decoded = decode({.compressed = true, .limit = limit}, bomb, piece);
        ASSERT_TRUE(decoded.error.has_value()) << fedAs(piece);
        EXPECT_EQ(decoded.error->problem, ContentProblem::TooLarge);
        EXPECT_LE(decoded.body.size(), limit);
        // The output may fall short by less than one room of seven bytes: 65530 to 65536 bytes
        // pass.
        EXPECT_GT(decoded.body.size(), limit - 7) << "every byte up to the limit is kept";
    }
}

}  // namespace
}  // namespace http1::testing
