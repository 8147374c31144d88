#pragma once
// A body's framing taken off the wire: a length, chunks (sizes, extensions and trailers dropped),
// or everything up to the end of the stream. What it hands out are the body's own bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http1/lines.h"
#include "http1/request_head.h"

namespace http1 {

// The bounds of chunked framing; each side sets its own.
struct ChunkRules {
    std::size_t maxLineBytes;                  // a chunk-size or trailer line, before its LF
    std::size_t maxSizeDigits = 0;             // digits of a chunk size; 0 for as many as fit
    std::uint64_t maxChunkBytes = UINT64_MAX;  // a larger chunk is refused as it is announced
    std::size_t maxTrailerLines = SIZE_MAX;    // trailer lines, the blank one after them not counted
    std::size_t maxTrailerBytes = SIZE_MAX;    // trailer lines together, without their line ends
};

// Why framing cannot be followed.
enum class FramingProblem {
    LineTooLong,        // a chunk-size or trailer line past its limit
    BadChunkSize,       // not hexadecimal digits (`detail`: the line)
    ChunkTooLarge,      // a chunk over maxChunkBytes
    ChunkOverrun,       // a chunk's data does not end where its size says
    TooManyTrailerLines,
    TrailersTooLong,
};

struct FramingError {
    FramingProblem problem;
    std::string detail = {};
};

// Takes a body's framing off pieces of input and hands out its data.
class BodyFramer {
public:
    // `length` is the Content-Length for Framing::Length; Framing::None is a body of nothing.
    BodyFramer(Framing framing, std::uint64_t length, const ChunkRules& rules);

    struct Step {
        std::size_t consumed = 0;  // bytes of the input taken
        std::string_view data;     // body bytes among them, pointing into the input
        std::optional<FramingError> error;
    };
    // Takes bytes up to and with the next piece of data, or all of them while framing is read.
    // Once done(), bytes that follow are left alone.
    Step next(std::string_view bytes);
    // True once the body has ended (never for Framing::UntilClose: the stream's end tells).
    bool done() const { return state_ == State::Done; }

    // Of the length or the chunk being read: its bytes received and its size; nullopt between chunks.
    struct Segment {
        std::uint64_t received, size;
    };
    std::optional<Segment> segment() const;

private:
    enum class State { SizeLine, Data, DataEnd, Trailer, UntilClose, Done };

    std::optional<FramingError> takeLine(std::string_view line);

    Framing framing_;
    ChunkRules rules_;
    LineReader lines_;
    State state_ = State::Done;
    std::uint64_t size_ = 0;       // of the Content-Length, or of the current chunk
    std::uint64_t remaining_ = 0;  // of size_
    std::size_t trailerLines_ = 0;
    std::size_t trailerBytes_ = 0;
};

}  // namespace http1
