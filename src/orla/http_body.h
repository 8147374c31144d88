#pragma once
// Where a reply body goes while it arrives: decoded bytes held in blocks that are released one by
// one while the finished body is copied out, so memory stays near one body.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "http1/content.h"

namespace orla::http {

// Body bytes in fixed-size blocks taken straight from the system.
class BlockBuffer : public http1::Output {
public:
    BlockBuffer() = default;
    ~BlockBuffer() override;
    BlockBuffer(const BlockBuffer&) = delete;
    BlockBuffer& operator=(const BlockBuffer&) = delete;

    // Free room at the end (a new block when the last is full); empty when memory runs out.
    std::span<char> space() override;
    // Marks `count` bytes of the last space() as written.
    void commit(std::size_t count) override { used_ += count; size_ += count; }
    std::size_t size() const { return size_; }
    // The bytes as one text; each block is released once copied.
    std::string take();

private:
    std::vector<char*> blocks_;
    std::size_t used_ = 0;  // bytes written in the last block
    std::size_t size_ = 0;
};

}  // namespace orla::http
