/*
 * Turns the bytes of a ByteSource into a parsed head and then a whole decoded body. Call readHead
 * before readBody on the same reader: both take from one buffer, and body bytes that arrived with
 * the head wait there. In readBody the bytes pass from fill through the framer, which strips the
 * framing, to the decoder, which appends to a BlockBuffer. The helpers at the top turn the
 * problems reported by these parts into Failure texts.
 */
#include "orla/http_reply.h"

#include <algorithm>
#include <cstdint>

#include "http1/content.h"
#include "http1/framing.h"
#include "orla/http_body.h"

namespace orla::http {

namespace {

// The starting size of the buffer, not a cap: fill doubles the buffer when unread bytes occupy all
// of it.
constexpr std::size_t readBytes = 65536;

// A reply may carry trailer lines after its last chunk; more than this many is no honest reply.
constexpr std::size_t maxTrailerLines = 101;

const char* const closedMidReply = "unexpected end of reply: the server closed the connection";

Failure malformed(std::string_view what) {
    return Failure{"malformed reply: " + std::string(what)};
}

Failure headTooLarge() {
    return Failure{"reply header larger than " + std::to_string(maxReplyHeadBytes) + " bytes"};
}

Failure headFailure(const http1::ResponseError& error) {
    switch (error.problem) {
        case http1::ResponseProblem::TooLarge: return headTooLarge();
        case http1::ResponseProblem::BadStatusLine: return malformed("status line " + Quoted(error.detail));
        case http1::ResponseProblem::FoldBeforeFirst: return malformed("folded line before the first header");
        case http1::ResponseProblem::NoName: return malformed("header line without a name");
        case http1::ResponseProblem::BadLength: return malformed("invalid Content-Length " + Quoted(error.detail));
    }
    return malformed("head");
}

// `tooMuch` is the failure of a reply past its limit of bytes received.
Failure framingFailure(const http1::FramingError& error, Failure tooMuch) {
    switch (error.problem) {
        // readBody gives the framer maxReplyHeadBytes as its line limit, so the size named in the
        // head's message is right here too.
        case http1::FramingProblem::LineTooLong: return headTooLarge();
        case http1::FramingProblem::BadChunkSize: return malformed("chunk size " + Quoted(error.detail));
        case http1::FramingProblem::ChunkTooLarge: return tooMuch;
        case http1::FramingProblem::ChunkOverrun: return malformed("chunk without its line end");
        case http1::FramingProblem::TooManyTrailerLines:
        case http1::FramingProblem::TrailersTooLong: break;
    }
    return malformed("too many trailer lines");
}

Failure contentFailure(const http1::ContentError& error, std::size_t limit) {
    switch (error.problem) {
        case http1::ContentProblem::TooLarge: return Failure{TooLarge(limit)};
        case http1::ContentProblem::OutOfMemory: return Failure{"out of memory while receiving the reply"};
        case http1::ContentProblem::CutShort: return Failure{"unexpected end of reply: gzip stream cut short"};
        case http1::ContentProblem::Corrupt:
        case http1::ContentProblem::BytesAfterEnd: break;
    }
    return Failure{"gzip: " + (error.detail.empty() ? std::string("invalid data") : error.detail)};
}

// The failure of a body whose stream ended before its framing did; done when the end of the
// stream is the end of the body.
Done endedEarly(const http1::BodyFramer& framer, http1::Framing framing, bool endedCleanly) {
    // Without a length or chunks the close itself marks the end of the body, so only a clean close
    // shows that nothing was cut off.
    if (framing == http1::Framing::UntilClose) {
        if (endedCleanly) return {};
        return Failure{"unexpected end of reply: the connection closed without TLS close_notify"};
    }
    // A stream that stops after 10 of 25 expected bytes reads "10 of 25 bytes received"; with no
    // segment to report, the general text below is used.
    if (auto segment = framer.segment()) {
        return Failure{"unexpected end of reply: " + std::to_string(segment->received) + " of " +
                       std::to_string(segment->size) + " bytes received"};
    }
    return Failure{closedMidReply};
}

}  // namespace

std::string TooLarge(std::size_t limit) {
    return "reply larger than " + std::to_string(limit) + " bytes";
}

std::size_t ReceivedLimit(std::size_t limit, bool gzip) {
    if (!gzip) return limit;
    // For gzip and a limit of 1048576 the growth is 131072 + 16384 + 65536 = 212992, giving
    // 1261568. Comparing against SIZE_MAX - growth before adding makes a huge limit saturate
    // instead of wrapping round to a small one.
    std::size_t growth = limit / 8 + limit / 64 + 65536;
    return limit > SIZE_MAX - growth ? SIZE_MAX : limit + growth;
}

ReplyReader::ReplyReader(ByteSource& source, std::size_t limit)
    : source_(source), limit_(limit), buffer_(readBytes) {}

// Moving the unread bytes to the front, then doubling a buffer that is still full, leaves room for
// at least one byte. A read of size 0 would return 0 and look like the end of the stream. Views
// taken earlier from unread() must not be used after this call.
Result<bool> ReplyReader::fill() {
    if (begin_ > 0) {
        std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    auto got = source_.readSome(buffer_.data() + end_, buffer_.size() - end_);
    if (!got) return std::move(got).error();
    end_ += *got;
    return *got > 0;
}

Result<ReplyHead> ReplyReader::readHead() {
    http1::ResponseHeadParser parser(maxReplyHeadBytes);
    for (;;) {
        auto step = parser.next(unread());
        // Taken off before the outcome is checked, so that when the head is done begin_ stands at
        // the first byte after it, ready for readBody.
        begin_ += step.consumed;
        if (step.error) return headFailure(*step.error);
        if (step.done) return std::move(parser.head());
        auto more = fill();
        if (!more) return std::move(more).error();
        if (!*more) return Failure{closedMidReply};
    }
}

Result<std::string> ReplyReader::readBody(const ReplyHead& head) {
    // HTTP gives these statuses no body whatever their headers say; reading on could wait for
    // bytes that never come.
    if (head.status == 204 || head.status == 304) return std::string();
    // The limit is on the decoded body; the bytes that arrive are bounded as well, so that a
    // stream that decodes to little cannot go on for ever.
    const std::size_t receivedLimit = ReceivedLimit(limit_, head.gzip);
    auto tooMuchReceived = [&] {
        return Failure{receivedLimit == limit_ ? TooLarge(limit_)
                                               : TooLarge(limit_) + ": more than " +
                                                     std::to_string(receivedLimit) +
                                                     " bytes of gzip received"};
    };
    // An announced length past the bound fails before more is received. A chunked reply ignores
    // its Content-Length, both here and in the choice of framing below.
    if (!head.chunked && head.contentLength && *head.contentLength > receivedLimit) {
        return tooMuchReceived();
    }
    const http1::Framing framing = head.chunked         ? http1::Framing::Chunked
                                   : head.contentLength ? http1::Framing::Length
                                                        : http1::Framing::UntilClose;
    http1::BodyFramer framer(framing, head.contentLength.value_or(0),
                             {.maxLineBytes = maxReplyHeadBytes,
                              .maxChunkBytes = receivedLimit,
                              .maxTrailerLines = maxTrailerLines});
    http1::ContentDecoder decoder({.compressed = head.gzip,
                                   .limit = limit_,
                                   .membersMayFollow = true,
                                   .emptyIsComplete = true});
    BlockBuffer body;
    std::size_t received = 0;
    while (!framer.done()) {
        // Refills only once all buffered bytes are consumed, so the framer has to take in partial
        // input rather than leave it unread.
        if (begin_ == end_) {
            auto more = fill();
            if (!more) return std::move(more).error();
            if (!*more) {
                // An empty `ended` means the stream stopped too soon; otherwise the close ended
                // the body and decoder.finish() still checks the content.
                if (auto ended = endedEarly(framer, framing, source_.endedCleanly()); !ended) {
                    return std::move(ended).error();
                }
                break;
            }
        }
        auto step = framer.next(unread());
        begin_ += step.consumed;
        if (step.error) return framingFailure(*step.error, tooMuchReceived());
        if (step.data.empty()) continue;
        // Counts body bytes as received, still compressed and without chunk framing; the decoder
        // holds the decoded size to limit_.
        received += step.data.size();
        if (received > receivedLimit) return tooMuchReceived();
        if (auto error = decoder.write(step.data, body)) return contentFailure(*error, limit_);
    }
    // The body is handed out only after this check, so a failure never returns part of it.
    if (auto error = decoder.finish()) return contentFailure(*error, limit_);
    return body.take();
}

}  // namespace orla::http
