/*
 * Turns the raw bytes of a request into a checked head and a decoded body, and turns the errors of
 * the http1 code into refusals a client can read. The head comes first, because it tells
 * BodyDecoder how the body is framed and whether it is compressed. From then on feed() passes each
 * piece through the framer and the content decoder into BodyOutput, which asks the budget and then
 * the system before it grows. A failure to grow is kept in out_.refused, since space() can only
 * return a span.
 */
#include "local/wire/http_head.h"

#include <algorithm>
#include <variant>

namespace local {

namespace {

constexpr std::size_t maxChunkLineBytes = 1024;
constexpr std::size_t maxTrailerBytes = 8 * 1024;

WireRefusal headRefusal(const http1::RequestError& error, const RequestLimits& limits) {
    using Problem = http1::RequestProblem;
    // Built before the switch because several cases begin with it; the cases about one header name
    // it from error.detail instead.
    const std::string line = "header line " + std::to_string(error.line);
    switch (error.problem) {
        case Problem::Empty: return badRequest("the request is empty");
        case Problem::BadRequestLine: return badRequest("the request line must read METHOD TARGET HTTP/1.1");
        case Problem::TargetTooLong: return uriTooLong(limits.maxTargetBytes);
        case Problem::TargetControl: return badRequest("the request target holds a blank or a control character");
        case Problem::FoldedLine: return badRequest(line + " continues the one before; that form is refused");
        case Problem::NoColon: return badRequest(line + " has no colon");
        case Problem::BadName: return badRequest(line + " has no valid name before its colon");
        case Problem::ControlInValue: return badRequest("the header " + error.detail + " holds a control character");
        case Problem::GivenTwice: return badRequest("the header " + error.detail + " is given twice");
        case Problem::UnknownExpectation: return expectationFailed();
        case Problem::NoHost: return badRequest("an HTTP/1.1 request needs a Host header");
        case Problem::LengthBesideChunked:
            return badRequest("Content-Length and Transfer-Encoding together make the body's end ambiguous");
        case Problem::BadTransferCoding:
            return badRequest("Transfer-Encoding must be exactly chunked, got \"" + error.detail + "\"");
        case Problem::BadLength: return badRequest("Content-Length must be a decimal number, got \"" + error.detail + "\"");
        case Problem::LengthTooLarge: return payloadTooLarge(limits.maxBodyBytes);
        case Problem::BadContentCoding: return unsupportedContentEncoding(error.detail);
    }
    return badRequest("the request is not well-formed HTTP");
}

WireRefusal framingRefusal(const http1::FramingError& error, std::size_t maxBodyBytes) {
    switch (error.problem) {
        case http1::FramingProblem::LineTooLong:
            return badRequest("a chunk line is longer than " + std::to_string(maxChunkLineBytes) + " bytes");
        case http1::FramingProblem::BadChunkSize: return badRequest("a chunk size must be hexadecimal digits");
        case http1::FramingProblem::ChunkTooLarge: return payloadTooLarge(maxBodyBytes);
        case http1::FramingProblem::ChunkOverrun: return badRequest("a chunk's data is longer than its size");
        case http1::FramingProblem::TooManyTrailerLines:
        case http1::FramingProblem::TrailersTooLong: break;
    }
    return badRequest("the trailer lines are longer than " + std::to_string(maxTrailerBytes) + " bytes");
}

WireRefusal contentRefusal(const http1::ContentError& error, std::size_t maxBodyBytes) {
    switch (error.problem) {
        case http1::ContentProblem::TooLarge: return payloadTooLarge(maxBodyBytes);
        case http1::ContentProblem::BytesAfterEnd: return badRequest("bytes follow the end of the compressed body");
        case http1::ContentProblem::CutShort: return badRequest("the compressed body ends before its end");
        case http1::ContentProblem::Corrupt:
        case http1::ContentProblem::OutOfMemory: break;
    }
    return badRequest("the compressed body cannot be decoded");
}

// A chunk's size has at most 15 hexadecimal digits, so that it always fits.
http1::ChunkRules chunkRules(std::size_t maxBodyBytes) {
    // Fifteen digits reach at most 2^60 - 1, which fits 64 bits, so the size can be read before it
    // is compared with maxChunkBytes.
    return {.maxLineBytes = maxChunkLineBytes,
            .maxSizeDigits = 15,
            .maxChunkBytes = maxBodyBytes,
            .maxTrailerBytes = maxTrailerBytes};
}

}  // namespace

ravix::Expected<RequestHead, WireRefusal> parseRequestHead(std::string_view head, const RequestLimits& limits) {
    // Only the target and body limits go in. maxHeadBytes is the caller's to enforce while the
    // head is still arriving, as HttpSession::takeHead() does.
    auto parsed = http1::parseRequestHead(head, {limits.maxTargetBytes, limits.maxBodyBytes});
    if (auto* error = std::get_if<http1::RequestError>(&parsed)) return headRefusal(*error, limits);
    return std::get<RequestHead>(std::move(parsed));
}

// done_ is read from framer_, which is declared first and so is built first; keep that order. When
// the framer is done from the start, feed() takes no bytes and finish() is not run.
BodyDecoder::BodyDecoder(const RequestHead& head, std::size_t maxBodyBytes, BudgetShare* share)
    : framer_(head.framing, head.contentLength, chunkRules(maxBodyBytes)),
      content_({.compressed = head.compressed, .limit = maxBodyBytes}),
      out_(maxBodyBytes, share),
      maxBodyBytes_(maxBodyBytes),
      done_(framer_.done()) {
    // The length is known and within the limit: the body is held once, at its size, and its share of
    // the budget was taken with the head.
    if (head.framing == Framing::Length && !head.compressed && head.contentLength > 0 &&
        !out_.body.reserve(static_cast<std::size_t>(head.contentLength))) {
        // A constructor cannot return a refusal, so it waits here until the first feed() hands it
        // back, even if that call brings no bytes.
        out_.refused = noMemoryForBody();
    }
}

BodyDecoder::~BodyDecoder() = default;

// The content decoder calls this for room to write into. An empty span means the body cannot grow,
// and the reason is then in `refused`.
std::span<char> BodyDecoder::BodyOutput::space() {
    // A refusal sticks: once growth has failed, no later call tries the budget or the system
    // again.
    if (refused) return {};
    if (!body.room().empty()) return body.room();
    // Full at the limit: inflated bytes past it land here only to be counted and refused as too large.
    if (body.capacity() >= maxBodyBytes_) return pastTheLimit_;
    // A body of unknown size grows by half at a time, not double, so it never holds much more than it has.
    constexpr std::size_t firstRoom = 16 * 1024;
    // The first room is 16384 bytes; after that, a capacity of 40000 asks for 60000. With a limit
    // of 50000 the next line cuts that to 50000 before roomFor() is applied.
    std::size_t grown = std::max(body.capacity() + body.capacity() / 2, firstRoom);
    grown = BodyBuffer::roomFor(std::min(grown, maxBodyBytes_));
    // The budget is asked before any memory is taken, and for the whole new capacity rather than
    // the increase. Without a share only the size limit and the system's memory bound the body.
    if (share_ && !share_->holdUpTo(grown)) {
        refused = bodiesInFlightFull(share_->limit());
        return {};
    }
    if (!body.reserve(grown)) {
        refused = noMemoryForBody();
        return {};
    }
    return body.room();
}

ravix::Expected<void, WireRefusal> BodyDecoder::finish() {
    // Set before the check below, so that even a body refused here takes no more bytes.
    done_ = true;
    // The framing can be complete while the compressed data inside it is not; only this call finds
    // that out.
    if (auto error = content_.finish()) return contentRefusal(*error, maxBodyBytes_);
    return {};
}

// Each turn takes one step from the framer and writes its data at once, so a call may end in the
// middle of a chunk and the next one carries on. Only a refusal to grow is remembered; after one
// for framing or content the caller must drop the decoder, as HttpSession::refuse() does.
ravix::Expected<void, WireRefusal> BodyDecoder::feed(std::string_view bytes) {
    if (out_.refused) return *out_.refused;
    while (!bytes.empty() && !done_) {
        auto step = framer_.next(bytes);
        // This only moves the view forward; the bytes themselves stay where they are for
        // step.data.
        bytes.remove_prefix(step.consumed);
        if (step.error) return framingRefusal(*step.error, maxBodyBytes_);
        // A step may take bytes and yield none for the body, as when it reads only a chunk's size
        // line.
        if (!step.data.empty()) {
            if (auto error = content_.write(step.data, out_)) {
                // When space() had no room, the decoder's own error is just a consequence. The
                // stored refusal must win, or a full budget (503) would be reported as a fault in
                // the client's body (400 or 413).
                if (out_.refused) return *out_.refused;
                return contentRefusal(*error, maxBodyBytes_);
            }
        }
        // Checked after the write, so the last data is in the body before the content decoder is
        // closed. Whatever is left in `bytes` is dropped.
        if (framer_.done()) return finish();
    }
    return {};
}

}  // namespace local
