/*
 * Separates a body's own bytes from the framing around them, one piece per call. next() hands back
 * views of the input while in Data or UntilClose; in the other states it feeds lines_ and lets
 * takeLine() pick the next state. A chunked body cycles through SizeLine, Data and DataEnd until a
 * zero size leads to Trailer and then Done. Callers go on from `consumed`, because a call stops
 * after one piece of data even when input is left.
 */
#include "http1/framing.h"

#include <algorithm>

#include "http1/text.h"

namespace http1 {

BodyFramer::BodyFramer(Framing framing, std::uint64_t length, const ChunkRules& rules)
    : framing_(framing), rules_(rules), lines_(rules.maxLineBytes) {
    // state_ starts as Done, so Framing::None and a Content-Length of 0 are finished before any
    // byte is read.
    if (framing == Framing::Chunked) state_ = State::SizeLine;
    if (framing == Framing::UntilClose) state_ = State::UntilClose;
    if (framing == Framing::Length && length > 0) {
        state_ = State::Data;
        size_ = remaining_ = length;
    }
}

std::optional<BodyFramer::Segment> BodyFramer::segment() const {
    if (state_ != State::Data) return std::nullopt;
    return Segment{size_ - remaining_, size_};
}

BodyFramer::Step BodyFramer::next(std::string_view bytes) {
    Step step;
    while (step.consumed < bytes.size() && state_ != State::Done) {
        std::string_view rest = bytes.substr(step.consumed);
        if (state_ == State::UntilClose) {
            step.data = rest;
            step.consumed = bytes.size();
            return step;
        }
        if (state_ == State::Data) {
            // The minimum is taken in 64 bits, so a large remaining_ is not cut before comparing.
            // With 5 remaining and 8 bytes at hand, 5 are taken and 3 stay for the next call.
            step.data = rest.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, rest.size())));
            step.consumed += step.data.size();
            remaining_ -= step.data.size();
            // Only a chunk has a line end after its data.
            if (remaining_ == 0) state_ = framing_ == Framing::Length ? State::Done : State::DataEnd;
            return step;
        }
        // The other states read lines: a chunk's size, the line end after its data, trailers.
        auto got = lines_.next(rest);
        if (got.status == LineReader::Status::TooLong) {
            step.error = FramingError{FramingProblem::LineTooLong, {}};
            return step;
        }
        step.consumed += got.consumed;
        if (got.status == LineReader::Status::Line) {
            step.error = takeLine(got.line);
            if (step.error) return step;
        }
    }
    return step;
}

std::optional<FramingError> BodyFramer::takeLine(std::string_view line) {
    if (state_ == State::SizeLine) {
        // Chunk extensions after ';' carry nothing this reader needs.
        auto size = parseCount(trimmed(line.substr(0, line.find(';'))), 16, rules_.maxSizeDigits);
        if (!size) return FramingError{FramingProblem::BadChunkSize, std::string(line)};
        if (*size > rules_.maxChunkBytes) return FramingError{FramingProblem::ChunkTooLarge, {}};
        // "1a;x=y" gives 26 here, so segment() starts at 0 of 26.
        size_ = remaining_ = *size;
        state_ = *size == 0 ? State::Trailer : State::Data;
        return std::nullopt;
    }
    if (state_ == State::DataEnd) {
        // The reader has dropped the line end, so anything left is data beyond the announced size.
        if (!line.empty()) return FramingError{FramingProblem::ChunkOverrun, {}};
        state_ = State::SizeLine;
        return std::nullopt;
    }
    if (line.empty()) {
        state_ = State::Done;
        return std::nullopt;
    }
    // The blank line returned above, so it never counts against the limits.
    if (++trailerLines_ > rules_.maxTrailerLines) return FramingError{FramingProblem::TooManyTrailerLines, {}};
    if ((trailerBytes_ += line.size()) > rules_.maxTrailerBytes) {
        return FramingError{FramingProblem::TrailersTooLong, {}};
    }
    return std::nullopt;
}

}  // namespace http1
