#pragma once
// A request head read strictly, as a server must: every shape that would let two parties read one
// request differently is refused.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace http1 {

// How a body is framed on the wire.
enum class Framing { None, Length, Chunked, UntilClose };

// A checked request head.
struct RequestHead {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;  // as arrived, less the framing and coding ones
    Framing framing = Framing::None;
    std::uint64_t contentLength = 0;
    bool compressed = false;      // Content-Encoding gzip or deflate
    bool expectContinue = false;  // "Expect: 100-continue"
    bool http10 = false;          // an HTTP/1.0 request, which may leave out Host
};

// Why a request head is refused.
enum class RequestProblem {
    Empty,              // no request line at all
    BadRequestLine,     // not METHOD TARGET HTTP/1.x
    TargetTooLong,      // the target is over its limit
    TargetControl,      // the target holds a blank or a control character
    FoldedLine,         // a header line continues the one before (`line`)
    NoColon,            // a header line has no colon (`line`)
    BadName,            // a header name is not a token (`line`)
    ControlInValue,     // a header value holds a control character (`detail`: the name)
    GivenTwice,         // a framing or coding header, or Host, given twice (`detail`: the name)
    UnknownExpectation, // Expect other than 100-continue
    NoHost,             // an HTTP/1.1 request without Host
    LengthBesideChunked,
    BadTransferCoding,  // `detail`: the value
    BadLength,          // `detail`: the value
    LengthTooLarge,     // the declared length is over the body limit
    BadContentCoding,   // `detail`: the value
};

// A refused head: the problem, the header line it was found on (1 for the first header line), and
// the name or value it concerns.
struct RequestError {
    RequestProblem problem;
    std::size_t line = 0;
    std::string detail = {};
};

// What a request may hold.
struct RequestRules {
    std::size_t maxTargetBytes;
    std::uint64_t maxBodyBytes;
};

// Reads a whole head (the bytes before its blank line, bare LF taken as a line end too).
std::variant<RequestHead, RequestError> parseRequestHead(std::string_view head, const RequestRules& rules);

}  // namespace http1
