#pragma once
// Cutting a syslog stream (TCP or TLS) into messages. A stream is framed one of two ways, told
// apart by its first byte as RFC 6587 says: a digit starts octet counting ("LENGTH SP MESSAGE",
// the only framing of RFC 5425), anything else newline framing (each message ends at a line feed).
// Pure: bytes in, frames out.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "expected/expected.h"

namespace local {

enum class Framing { Unknown, OctetCounted, NewlineTerminated };

class FrameReader {
public:
    // Frames longer than `maxFrameBytes` break the stream; `limitName` names that limit in the error.
    FrameReader(std::size_t maxFrameBytes, std::string limitName)
        : maxFrameBytes_(maxFrameBytes), limitName_(std::move(limitName)) {}

    // Takes the next bytes of the stream and hands each frame they complete to `onFrame`. Error text
    // when the stream cannot be read on (a length that is not a number, a frame past the limit):
    // nothing after that point can be framed, and the connection should be closed.
    ravix::Status feed(std::string_view bytes, const std::function<void(std::string_view)>& onFrame);

    // At the end of the stream: hands a last newline-framed message that lacked its line feed to
    // `onFrame` (the sender ended it by closing), and answers whether an octet-counted frame was cut
    // short (it is dropped: its length says it is not whole).
    bool finish(const std::function<void(std::string_view)>& onFrame);

    Framing framing() const { return framing_; }

private:
    ravix::Status feedCounted(std::string_view& bytes, const std::function<void(std::string_view)>& onFrame);
    ravix::Status feedLines(std::string_view& bytes, const std::function<void(std::string_view)>& onFrame);
    ravix::Status tooLong(std::size_t bytes) const;

    std::size_t maxFrameBytes_;
    std::string limitName_;
    Framing framing_ = Framing::Unknown;
    std::string pending_;          // bytes of the frame (or of its length) not complete yet
    std::size_t frameLength_ = 0;  // octet counting: the length read, 0 while reading it
};

}  // namespace local
