#pragma once
// Where a reply body goes while it arrives: plain bytes or gzip decoded, held in blocks that
// are released one by one while the finished body is copied out, so memory stays near one body.

#include <sys/types.h>
#include <zlib.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orla/http_message.h"

namespace orla::http {

// Body bytes in fixed-size blocks taken straight from the system.
class BlockBuffer {
public:
    BlockBuffer() = default;
    ~BlockBuffer();
    BlockBuffer(const BlockBuffer&) = delete;
    BlockBuffer& operator=(const BlockBuffer&) = delete;

    // Free room at the end (a new block when the last is full); empty when memory runs out.
    std::span<char> space();
    // Marks `count` bytes of the last space() as written.
    void commit(std::size_t count) { used_ += count; size_ += count; }
    std::size_t size() const { return size_; }
    // The bytes as one text; each block is released once copied.
    std::string take();

private:
    std::vector<char*> blocks_;
    std::size_t used_ = 0;  // bytes written in the last block
    std::size_t size_ = 0;
};

// Turns received body bytes into the reply, refusing more than `limit` decoded bytes.
class BodySink {
public:
    BodySink(bool gzip, std::size_t limit);
    ~BodySink();
    BodySink(const BodySink&) = delete;
    BodySink& operator=(const BodySink&) = delete;

    std::optional<Failure> write(std::string_view received);
    // The decoded body; a gzip stream that did not end is a failure.
    Result<std::string> finish();

private:
    std::optional<Failure> inflateSome(std::string_view received);

    bool gzip_;
    std::size_t limit_;
    BlockBuffer out_;
    std::unique_ptr<z_stream> stream_;
    bool streamEnded_ = false;
};

}  // namespace orla::http
