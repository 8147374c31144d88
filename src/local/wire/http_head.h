#pragma once
// A request as it comes off the wire, before any operation sees it: the head is checked for the
// shapes that let two parties read one request differently (and refused), and the body is decoded
// as it arrives (chunks joined, gzip inflated) with the size limit on the decoded bytes.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "http1/content.h"
#include "http1/framing.h"
#include "http1/lines.h"
#include "http1/request_head.h"
#include "expected/expected.h"
#include "local/wire/refusals.h"

namespace local {

// What one request may hold.
struct RequestLimits {
    std::size_t maxHeadBytes = 16 * 1024;    // the request line and every header line together
    std::size_t maxTargetBytes = 8 * 1024;   // the request target
    std::size_t maxBodyBytes = 1024 * 1024;  // decoded body bytes, whatever the framing or coding
};

// How the body is framed on the wire.
using Framing = http1::Framing;

// A checked request head.
using RequestHead = http1::RequestHead;

// Finds where a request head ends in the bytes received so far.
using HeadEnd = http1::HeadEnd;

// Reads the head (the bytes before the blank line). Refused with 400 when a line has no colon or
// continues the one before, Host is missing from an HTTP/1.1 request or given twice, Content-Length is given twice, is not a number or stands beside
// Transfer-Encoding, or the transfer coding is not exactly chunked; 413 when the length is over
// the limit, 414 for a target over its limit, 415 for a content coding other than gzip or deflate.
ravix::Expected<RequestHead, WireRefusal> parseRequestHead(std::string_view head, const RequestLimits& limits);

// Turns the body bytes of one request, in pieces as they arrive, into the decoded body.
class BodyDecoder {
public:
    BodyDecoder(const RequestHead& head, std::size_t maxBodyBytes);
    ~BodyDecoder();
    BodyDecoder(const BodyDecoder&) = delete;
    BodyDecoder& operator=(const BodyDecoder&) = delete;

    // Takes the next bytes; a refusal (413 past the limit, 400 for broken framing or coding) ends it.
    // Bytes after the end of the body are ignored.
    ravix::Expected<void, WireRefusal> feed(std::string_view bytes);
    // True once the whole body has arrived.
    bool done() const { return done_; }
    // The decoded body; complete once done().
    std::string& body() { return out_.body; }

private:
    // The decoded body, grown so that it never holds much more than it has.
    class BodyOutput : public http1::Output {
    public:
        explicit BodyOutput(std::size_t maxBodyBytes) : maxBodyBytes_(maxBodyBytes) {}
        std::span<char> space() override { return scratch_; }
        void commit(std::size_t count) override { append(std::string_view(scratch_, count)); }
        bool append(std::string_view bytes) override;
        std::string body;

    private:
        std::size_t maxBodyBytes_;
        char scratch_[16 * 1024];  // where inflated bytes land before they join the body
    };

    ravix::Expected<void, WireRefusal> finish();

    http1::BodyFramer framer_;
    http1::ContentDecoder content_;
    BodyOutput out_;
    std::size_t maxBodyBytes_;
    bool done_ = false;
};

}  // namespace local
