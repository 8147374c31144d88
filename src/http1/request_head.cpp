/*
 * Turns a complete request head into a RequestHead, or into the first problem met.
 * parseRequestHead() takes the request line off first, then walks the header lines, putting
 * framing and coding values aside in Framers and copying the others into the result.
 * settleFraming() runs last, because it has to see those values together, whatever order they
 * arrived in. A refusal at any step ends the parse, and the partly filled head is dropped.
 */
#include "http1/request_head.h"

#include <algorithm>
#include <optional>

#include "http1/text.h"

namespace http1 {

namespace {

// Tab is let through as it may stand inside a header value; bytes from 0x80 up pass too.
bool isControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

std::optional<RequestError> readRequestLine(std::string_view line, RequestHead& out, const RequestRules& rules) {
    auto first = line.find(' ');
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    // Exactly two spaces are accepted: "GET  / HTTP/1.1" has three and is refused, so the three
    // parts can be split in only one way.
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
        return RequestError{RequestProblem::BadRequestLine};
    }
    out.method = std::string(line.substr(0, first));
    out.target = std::string(line.substr(first + 1, second - first - 1));
    auto version = line.substr(second + 1);
    if (!isToken(out.method) || out.target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
        return RequestError{RequestProblem::BadRequestLine};
    }
    out.http10 = version == "HTTP/1.0";
    if (out.target.size() > rules.maxTargetBytes) return RequestError{RequestProblem::TargetTooLong};
    // Splitting has already ruled out the space itself; this catches tabs, a stray CR and the
    // other control characters.
    if (std::any_of(out.target.begin(), out.target.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
        return RequestError{RequestProblem::TargetControl};
    }
    return std::nullopt;
}

// The framing and coding headers, each of which may be given once.
struct Framers {
    // An empty optional means the header was absent, which differs from one given with an empty
    // value.
    std::optional<std::string> contentLength, transferEncoding, contentEncoding;
};

// Settles the body's framing and coding once every header line is read.
std::optional<RequestError> settleFraming(const Framers& given, RequestHead& out, const RequestRules& rules) {
    // Checked before either value is parsed, so the pair is refused even when one of them is
    // malformed.
    if (given.contentLength && given.transferEncoding) return RequestError{RequestProblem::LengthBesideChunked};
    if (given.transferEncoding) {
        // The whole value must match, so a list such as "gzip, chunked" is refused.
        if (lowered(*given.transferEncoding) != "chunked") {
            return RequestError{RequestProblem::BadTransferCoding, 0, *given.transferEncoding};
        }
        out.framing = Framing::Chunked;
    }
    if (given.contentLength) {
        // Any 18 digits fit in 64 bits, so the digit limit alone rules out overflow. Leading zeros
        // count as digits.
        auto length = parseCount(*given.contentLength, 10, 18);
        if (!length) return RequestError{RequestProblem::BadLength, 0, *given.contentLength};
        out.contentLength = *length;
        // A length of 0 still gives Framing::Length, not None.
        out.framing = Framing::Length;
        if (out.contentLength > rules.maxBodyBytes) return RequestError{RequestProblem::LengthTooLarge};
    }
    if (given.contentEncoding) {
        std::string coding = lowered(*given.contentEncoding);
        if (coding == "gzip" || coding == "deflate" || coding == "x-gzip") {
            out.compressed = true;
        } else if (coding != "identity") {
            return RequestError{RequestProblem::BadContentCoding, 0, *given.contentEncoding};
        }
    }
    return std::nullopt;
}

}  // namespace

std::variant<RequestHead, RequestError> parseRequestHead(std::string_view head, const RequestRules& rules) {
    if (head.empty()) return RequestError{RequestProblem::Empty};
    RequestHead out;
    if (auto refused = readRequestLine(takeLine(head), out, rules)) return *refused;
    Framers given;
    int hosts = 0;
    // The request line is already taken, so 1 is the first header line. Each takeLine() shortens
    // `head`, which ends the loop.
    for (std::size_t i = 1; !head.empty(); ++i) {
        std::string_view line = takeLine(head);
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            return RequestError{RequestProblem::FoldedLine, i};
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return RequestError{RequestProblem::NoColon, i};
        auto name = line.substr(0, colon);
        // The name is not trimmed first, so "Host : a" is refused for the blank before its colon.
        if (!isToken(name)) return RequestError{RequestProblem::BadName, i};
        auto value = trimmed(line.substr(colon + 1));
        if (std::any_of(value.begin(), value.end(), [](unsigned char c) { return isControl(c); })) {
            return RequestError{RequestProblem::ControlInValue, i, std::string(name)};
        }
        std::string key = lowered(name);
        // Points at the slot this header fills, so the three share one duplicate check; null for
        // any other header.
        std::optional<std::string>* framer = key == "content-length"      ? &given.contentLength
                                             : key == "transfer-encoding" ? &given.transferEncoding
                                             : key == "content-encoding"  ? &given.contentEncoding
                                                                          : nullptr;
        if (framer) {
            // A repeat is refused even when both values are equal.
            if (*framer) return RequestError{RequestProblem::GivenTwice, i, std::string(name)};
            *framer = std::string(value);
            continue;
        }
        if (key == "expect") {
            if (lowered(value) != "100-continue") return RequestError{RequestProblem::UnknownExpectation, i};
            // Recorded as a flag and not copied into `headers`.
            out.expectContinue = true;
            continue;
        }
        // Hop-by-hop headers are the connection's business, never the operation's.
        if (key == "connection" || key == "keep-alive" || key == "te" || key == "upgrade") continue;
        // Host is counted but also kept among the headers.
        if (key == "host") ++hosts;
        out.headers.emplace_back(std::string(name), std::string(value));
    }
    // Two parties could each pick another of two Hosts; HTTP/1.1 makes it required.
    if (hosts > 1) return RequestError{RequestProblem::GivenTwice, 0, "Host"};
    if (hosts == 0 && !out.http10) return RequestError{RequestProblem::NoHost};
    if (auto refused = settleFraming(given, out, rules)) return *refused;
    return out;
}

}  // namespace http1
