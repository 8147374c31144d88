#pragma once
// A response head read leniently, as a client may: a folded header line is joined to the one
// before with a blank, a bare LF ends a line, and informational (1xx) heads are skipped.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http1/lines.h"

namespace http1 {

// What a response head says about its body and where it points.
struct ResponseHead {
    int status = 0;
    std::string location;  // empty when the response has no Location header
    bool chunked = false;
    bool gzip = false;
    std::optional<std::size_t> contentLength;
};

// Why a response head cannot be read safely.
enum class ResponseProblem {
    TooLarge,         // a line, or the header lines together, past the limit
    BadStatusLine,    // `detail`: the line
    FoldBeforeFirst,  // a folded line with no header line before it
    NoName,           // a header line without a name before its colon
    BadLength,        // a Content-Length that is no count, or two that differ (`detail`: the value)
};

struct ResponseError {
    ResponseProblem problem;
    std::string detail = {};
};

// Reads the status line and header lines from pieces of input until a final (non-1xx) head ends.
class ResponseHeadParser {
public:
    // `maxBytes` bounds each line, and the header lines of one head together (two bytes of line end
    // counted for each).
    explicit ResponseHeadParser(std::size_t maxBytes) : maxBytes_(maxBytes), lines_(maxBytes) {}

    struct Step {
        std::size_t consumed = 0;  // bytes of the input taken
        bool done = false;         // the head has ended; head() holds it
        std::optional<ResponseError> error;
    };
    // Takes what it can of `bytes`; the bytes after a final head are left for the body.
    Step next(std::string_view bytes);
    ResponseHead& head() { return head_; }

private:
    std::optional<ResponseError> takeLine(std::string_view line, bool& done);
    std::optional<ResponseError> takeField();

    std::size_t maxBytes_;
    LineReader lines_;
    bool inFields_ = false;
    std::size_t fieldBytes_ = 0;
    std::string field_;  // a header line, held until the next shows it is not folded onto it
    ResponseHead head_;
};

// The status of a status line ("HTTP/1.x NNN ..."); nullopt when it is not one.
std::optional<int> parseStatusLine(std::string_view line);

}  // namespace http1
