/*
 * Reads response heads line by line from pieces of input, passing over informational ones. next()
 * draws lines from lines_ and gives them to takeLine(), which expects a status line while
 * inFields_ is false and header lines after that. A header line waits in field_ until the
 * following line shows it is complete; then takeField() records what matters in head_. Reading
 * state lives in the members, so a head may be split anywhere between calls.
 */
#include "http1/response_head.h"

#include "http1/text.h"

namespace http1 {

std::optional<int> parseStatusLine(std::string_view line) {
    // Twelve characters reach to the end of the code: in "HTTP/1.1 200 OK" the space is at 8 and
    // the digits at 9 to 11.
    if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ') return std::nullopt;
    auto code = parseCount(line.substr(9, 3), 10);
    if (!code || *code < 100 || *code > 999) return std::nullopt;
    return static_cast<int>(*code);
}

ResponseHeadParser::Step ResponseHeadParser::next(std::string_view bytes) {
    Step step;
    while (!step.done) {
        auto got = lines_.next(bytes.substr(step.consumed));
        if (got.status == LineReader::Status::TooLong) {
            step.error = ResponseError{ResponseProblem::TooLarge, {}};
            return step;
        }
        step.consumed += got.consumed;
        if (got.status == LineReader::Status::NeedMore) return step;
        // takeLine() sets `done` through the reference, which ends the loop before any body byte
        // is read as a line.
        step.error = takeLine(got.line, step.done);
        if (step.error) return step;
    }
    return step;
}

std::optional<ResponseError> ResponseHeadParser::takeLine(std::string_view line, bool& done) {
    if (!inFields_) {
        auto status = parseStatusLine(line);
        if (!status) return ResponseError{ResponseProblem::BadStatusLine, std::string(line)};
        // Starting afresh keeps a length or coding from an earlier 1xx head out of the final one.
        head_ = ResponseHead{};
        head_.status = *status;
        fieldBytes_ = 0;
        inFields_ = true;
        return std::nullopt;
    }
    if (line.empty()) {
        // The last header line has no successor to release it, so the blank line does.
        if (auto error = takeField()) return error;
        inFields_ = false;
        // An informational head is followed by another; only a final one ends the reading.
        done = head_.status >= 200;
        return std::nullopt;
    }
    // Folded lines count too, which also bounds how far field_ can grow.
    fieldBytes_ += line.size() + 2;
    if (fieldBytes_ > maxBytes_) return ResponseError{ResponseProblem::TooLarge, {}};
    if (line.front() == ' ' || line.front() == '\t') {
        // An old server may fold a long value onto the next line; the fold reads as a blank.
        if (field_.empty()) return ResponseError{ResponseProblem::FoldBeforeFirst, {}};
        field_.append(" ").append(trimmed(line));
        return std::nullopt;
    }
    // This line is no fold, so the one held is complete.
    if (auto error = takeField()) return error;
    field_.assign(line);
    return std::nullopt;
}

std::optional<ResponseError> ResponseHeadParser::takeField() {
    if (field_.empty()) return std::nullopt;
    std::string_view line = field_;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return ResponseError{ResponseProblem::NoName, {}};
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimmed(line.substr(colon + 1));
    if (equalsIgnoringCase(name, "Content-Length")) {
        auto length = parseCount(value, 10);
        // Repeats are accepted when the numbers agree: "5" and "05" pass, "5" and "6" do not.
        if (!length || (head_.contentLength && *head_.contentLength != *length)) {
            return ResponseError{ResponseProblem::BadLength, std::string(value)};
        }
        head_.contentLength = static_cast<std::size_t>(*length);
    } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
        head_.chunked = value.size() >= 7 && equalsIgnoringCase(value.substr(value.size() - 7), "chunked");
    } else if (equalsIgnoringCase(name, "Content-Encoding")) {
        head_.gzip = equalsIgnoringCase(value, "gzip") || equalsIgnoringCase(value, "x-gzip");
    } else if (equalsIgnoringCase(name, "Location")) {
        head_.location = value;
    }
    // An empty field_ means nothing is held.
    field_.clear();
    return std::nullopt;
}

}  // namespace http1
