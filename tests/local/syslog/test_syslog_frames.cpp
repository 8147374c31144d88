// Cutting syslog streams into frames: both framings, told apart by the first byte, however the
// bytes are split across reads, and the limits that end a stream.
#include <gtest/gtest.h>

#include <vector>

#include "local/syslog/syslog_frames.h"

namespace local {
namespace {

// What one run of the reader gave: the frames in order, the error that ended the stream (empty
// when none did), and whether the close fell inside a frame. readStream calls finish only when no
// feed failed, so cut stays false on a broken stream.
struct Read {
    std::vector<std::string> frames;
    std::string error;
    bool cut = false;
};

// The stream fed in pieces of `step` bytes.
Read readStream(std::string_view stream, std::size_t step, std::size_t limit = 64) {
    FrameReader reader(limit, "--syslog-max-message");
    Read read;
    auto collect = [&](std::string_view frame) { read.frames.emplace_back(frame); };
    // substr shortens the last piece to what is left, so a step of 1000 hands over these short
    // streams in one read. The first error ends the loop and nothing is fed after it.
    for (std::size_t at = 0; at < stream.size() && read.error.empty(); at += step) {
        auto fed = reader.feed(stream.substr(at, step), collect);
        if (!fed) read.error = fed.error();
    }
    // The close can still yield a frame: in "<1>a\n<2>b" the second line has no newline, so only
    // finish can tell that it is complete.
    if (read.error.empty()) read.cut = reader.finish(collect);
    return read;
}

TEST(SyslogFramesTest, BothFramingsWhateverTheReads) {
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> frames;
        bool cut;
    };
    // The counts are bytes after the blank: 5 takes "<1>ab", 11 takes "<13>1 - x y", and 3 takes
    // "a\nb", where the newline is data and ends nothing.
    const Case cases[] = {
        {"octet counted", "5 <1>ab11 <13>1 - x y3 a\nb", {"<1>ab", "<13>1 - x y", "a\nb"}, false},
        {"octet counted, cut short", "5 <1>ab9 <13>", {"<1>ab"}, true},
        {"octet counted, cut within the length", "5 <1>ab1", {"<1>ab"}, true},
        {"newline framed, CR LF too, blank lines skipped", "<1>a\n\n<2>b\r\n<3>c 5 x\n", {"<1>a", "<2>b", "<3>c 5 x"}, false},
        {"newline framed, the last line ended by the close", "<1>a\n<2>b", {"<1>a", "<2>b"}, false},
        {"newline framed, a frame that begins with a digit later", "<1>a\n12 b\n", {"<1>a", "12 b"}, false},
    };
    for (const auto& c : cases) {
        // Small steps split lengths, and CR from LF, between two reads.
        for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1000}}) {
            auto read = readStream(c.stream, step);
            EXPECT_EQ(read.error, "") << c.name << ", step " << step;
            EXPECT_EQ(read.frames, c.frames) << c.name << ", step " << step;
            EXPECT_EQ(read.cut, c.cut) << c.name << ", step " << step;
        }
    }
}

TEST(SyslogFramesTest, BrokenStreamsNameWhatIsWrong) {
    struct Case {
        const char* name;
        std::string stream;
        const char* error;
    };
    // With the limit of 64, a length of 65 is one too many, and the unframed lines are 3 + 70 = 73
    // bytes.
    const Case cases[] = {
        {"length past the limit", "65 x", "longer than --syslog-max-message (64 bytes)"},
        {"a length of ten digits", "1234567890 x", "longer than --syslog-max-message"},
        {"a letter in the length", "5x <1>ab", "length is not a number"},
        {"a length of 0 first", "5 <1>ab0 ", "length is not a number"},
        {"newline framed line past the limit", "<1>" + std::string(70, 'a') + "\n", "longer than --syslog-max-message"},
        {"newline framed line past the limit before its end", "<1>" + std::string(70, 'a'), "longer than --syslog-max-message"},
    };
    for (const auto& c : cases) {
        for (std::size_t step : {std::size_t{1}, std::size_t{1000}}) {
            auto read = readStream(c.stream, step);
            EXPECT_NE(read.error.find(c.error), std::string::npos) << c.name << ", step " << step << ": " << read.error;
        }
    }
}

TEST(SyslogFramesTest, AFrameAtTheLimitPasses) {
    std::string frame(64, 'x');
    EXPECT_EQ(readStream("64 " + frame, 7).frames, std::vector<std::string>{frame});
    // The "<" takes the place of one x, so the line is 64 bytes before its newline, which does not
    // count towards the limit.
    EXPECT_EQ(readStream("<" + frame.substr(1) + "\n", 7).frames, std::vector<std::string>{"<" + frame.substr(1)});
}

}  // namespace
}  // namespace local
