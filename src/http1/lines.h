#pragma once
// Finding lines and the end of a head in bytes that arrive in pieces.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace http1 {

// Gathers one line at a time from pieces of input: the bytes up to LF, one CR before it dropped.
class LineReader {
public:
    explicit LineReader(std::size_t maxBytes) : maxBytes_(maxBytes) {}

    enum class Status { NeedMore, Line, TooLong };
    struct Step {
        Status status = Status::NeedMore;
        std::size_t consumed = 0;  // bytes of the input taken, the LF included
        std::string_view line;     // with Status::Line; valid until the next call or the input changes
    };
    // Takes bytes up to the end of a line; TooLong once more than maxBytes come before a LF.
    Step next(std::string_view bytes);

private:
    std::size_t maxBytes_;
    std::string partial_;  // the start of a line that began in an earlier piece
    bool handedOut_ = false;
};

// Finds the end of a request head in a buffer that only grows: the first CR LF CR LF or LF LF.
// Each call looks only at what the calls before did not rule out.
class HeadEnd {
public:
    struct Found {
        std::size_t headBytes;  // bytes before the blank line
        std::size_t skip;       // the bytes of the line ends that close the head
    };
    std::optional<Found> find(std::string_view received);

private:
    std::size_t scanned_ = 0;
};

}  // namespace http1
