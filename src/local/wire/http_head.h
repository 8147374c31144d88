#pragma once
// A request as it comes off the wire, before any operation sees it: the head is checked for the
// shapes that let two parties read one request differently (and refused), and the body is decoded
// as it arrives (chunks joined, gzip inflated) with the size limit on the decoded bytes.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http1/content.h"
#include "http1/framing.h"
#include "http1/lines.h"
#include "http1/request_head.h"
#include "expected/expected.h"
#include "local/wire/body_budget.h"
#include "local/wire/body_buffer.h"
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
    // With `share`, a body of unknown size takes its room from the budget of bodies in flight before
    // it grows into it (one with Content-Length and no coding was held in full with its head).
    BodyDecoder(const RequestHead& head, std::size_t maxBodyBytes, BudgetShare* share = nullptr);
    ~BodyDecoder();
    BodyDecoder(const BodyDecoder&) = delete;
    BodyDecoder& operator=(const BodyDecoder&) = delete;

    // Takes the next bytes; a refusal (413 past the limit, 400 for broken framing or coding, 503 when
    // the budget or the system has no room for it) ends it. Bytes after the end of the body are ignored.
    ravix::Expected<void, WireRefusal> feed(std::string_view bytes);
    // True once the whole body has arrived.
    bool done() const { return done_; }
    // The decoded body; complete once done().
    BodyBuffer& body() { return out_.body; }

private:
    // The decoded body, grown by half at a time so that it never holds much more than it has;
    // inflated bytes land in it directly.
    class BodyOutput : public http1::Output {
    public:
        BodyOutput(std::size_t maxBodyBytes, BudgetShare* share) : maxBodyBytes_(maxBodyBytes), share_(share) {}
        std::span<char> space() override;
        void commit(std::size_t count) override { body.commit(count); }
        BodyBuffer body;
        std::optional<WireRefusal> refused;  // why the body could not grow

    private:
        std::size_t maxBodyBytes_;
        BudgetShare* share_;
        char pastTheLimit_[1024];  // never kept: bytes here are past the limit
    };

    ravix::Expected<void, WireRefusal> finish();

    http1::BodyFramer framer_;
    http1::ContentDecoder content_;
    BodyOutput out_;
    std::size_t maxBodyBytes_;
    bool done_ = false;
};

}  // namespace local
