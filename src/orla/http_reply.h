#pragma once
// Reading one reply: its head, then its body by its framing, gzip decoded, within a limit.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "http1/response_head.h"
#include "orla/http_message.h"

namespace orla::http {

// The longest reply head read: status line and header lines together; also the longest line
// of a chunked body's framing.
inline constexpr std::size_t maxReplyHeadBytes = 65536;

// What a reply's head says about its body and where it points.
using ReplyHead = http1::ResponseHead;

// Reads one reply; `limit` bounds the decoded body, and the bytes received with it (ReceivedLimit).
class ReplyReader {
public:
    ReplyReader(ByteSource& source, std::size_t limit);

    // The status line and header lines; informational (1xx) replies are skipped.
    Result<ReplyHead> readHead();
    // The whole body the head announced, decoded; nothing of it when reading fails.
    Result<std::string> readBody(const ReplyHead& head);

private:
    // Receives more bytes after those buffered; false at the end of the stream.
    Result<bool> fill();
    // The bytes received and not yet taken.
    std::string_view unread() const { return {buffer_.data() + begin_, end_ - begin_}; }

    ByteSource& source_;
    std::size_t limit_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
    std::size_t end_ = 0;
};

// The failure text of a reply past the limit.
std::string TooLarge(std::size_t limit);

// The most body bytes received for a reply whose decoded body is held to `limit`: the limit
// itself for a plain body; for gzip also deflate's worst-case growth over incompressible data
// (zlib's most conservative bound, limit/8 + limit/64) and 64 KiB for gzip headers and trailers.
std::size_t ReceivedLimit(std::size_t limit, bool gzip);

}  // namespace orla::http
