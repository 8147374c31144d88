/*
 * Cuts lines, and the end of a head, out of input that arrives in pieces. LineReader copies bytes
 * into partial_ only when a line spans pieces; otherwise the line is a view of the input.
 */
#include "http1/lines.h"

namespace http1 {

LineReader::Step LineReader::next(std::string_view bytes) {
    // The last line returned may be a view of partial_, so it is cleared only now, not when handed
    // out.
    if (handedOut_) {
        partial_.clear();
        handedOut_ = false;
    }
    std::size_t end = bytes.find('\n');
    std::size_t taken = end == std::string_view::npos ? bytes.size() : end;
    // A CR before the LF counts towards the limit.
    if (partial_.size() + taken > maxBytes_) return {Status::TooLong, 0, {}};
    if (end == std::string_view::npos) {
        partial_.append(bytes);
        return {Status::NeedMore, bytes.size(), {}};
    }
    std::string_view line = bytes.substr(0, end);
    if (!partial_.empty()) {
        partial_.append(line);
        line = partial_;
        handedOut_ = true;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return {Status::Line, end + 1, line};
}

std::optional<HeadEnd::Found> HeadEnd::find(std::string_view received) {
    // Neither ending lies wholly within what was scanned, but one may begin in its last 3 bytes.
    std::size_t from = scanned_ > 3 ? scanned_ - 3 : 0;
    scanned_ = received.size();
    std::size_t crlf = received.find("\r\n\r\n", from);
    std::size_t bare = received.find("\n\n", from);
    // Whichever ending comes first closes the head.
    if (bare != std::string_view::npos && (crlf == std::string_view::npos || bare < crlf)) return Found{bare, 2};
    if (crlf != std::string_view::npos) return Found{crlf, 4};
    return std::nullopt;
}

}  // namespace http1
