#pragma once
// A request as it comes off the wire, before any operation sees it: the head is checked for the
// shapes that let two parties read one request differently (and refused), and the body is decoded
// as it arrives (chunks joined, gzip inflated) with the size limit on the decoded bytes.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local/expected.h"

namespace local {

// What one request may hold.
struct RequestLimits {
    std::size_t maxHeadBytes = 16 * 1024;    // the request line and every header line together
    std::size_t maxTargetBytes = 8 * 1024;   // the request target
    std::size_t maxBodyBytes = 1024 * 1024;  // decoded body bytes, whatever the framing or coding
};

// A request refused before any operation runs.
struct WireRefusal {
    int status = 400;
    std::string code;
    std::string message;
};

// How the body is framed on the wire.
enum class Framing { None, Length, Chunked };

// A checked request head.
struct RequestHead {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;  // as arrived, less the framing and coding ones
    Framing framing = Framing::None;
    std::uint64_t contentLength = 0;
    bool compressed = false;       // Content-Encoding gzip or deflate
    bool expectContinue = false;   // "Expect: 100-continue"
    bool http10 = false;           // an HTTP/1.0 request, which may leave out Host
};

// Reads the head (the bytes before the blank line). Refused with 400 when a line has no colon or
// continues the one before, Host is missing from an HTTP/1.1 request or given twice, Content-Length is given twice, is not a number or stands beside
// Transfer-Encoding, or the transfer coding is not exactly chunked; 413 when the length is over
// the limit, 414 for a target over its limit, 415 for a content coding other than gzip or deflate.
Expected<RequestHead, WireRefusal> parseRequestHead(std::string_view head, const RequestLimits& limits);

// Turns the body bytes of one request, in pieces as they arrive, into the decoded body.
class BodyDecoder {
public:
    BodyDecoder(const RequestHead& head, std::size_t maxBodyBytes);
    ~BodyDecoder();
    BodyDecoder(const BodyDecoder&) = delete;
    BodyDecoder& operator=(const BodyDecoder&) = delete;

    // Takes the next bytes; a refusal (413 past the limit, 400 for broken framing or coding) ends it.
    // Bytes after the end of the body are ignored.
    Expected<void, WireRefusal> feed(std::string_view bytes);
    // True once the whole body has arrived.
    bool done() const { return state_ == State::Done; }
    // The decoded body; complete once done().
    std::string& body() { return body_; }

private:
    enum class State { SizeLine, Data, DataEnd, Trailer, Done };

    Expected<void, WireRefusal> take(std::string_view data);
    void append(std::string_view data);
    Expected<void, WireRefusal> finish();
    Expected<void, WireRefusal> sizeLine(std::string_view line);

    Framing framing_;
    std::uint64_t remaining_ = 0;  // of the Content-Length, or of the current chunk
    std::size_t maxBodyBytes_;
    State state_ = State::Done;
    std::string line_;                 // a chunk-size or trailer line being gathered
    std::size_t trailerBytes_ = 0;
    std::unique_ptr<z_stream> inflater_;  // set for a compressed body
    bool inflateEnded_ = false;
    std::string body_;
};

}  // namespace local
