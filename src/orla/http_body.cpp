#include "orla/http_body.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#include "orla/http_reply.h"

namespace orla::http {

namespace {

// Large enough that a big reply needs few blocks, small enough that the one block beyond the
// body that may be held while copying it out does not matter.
constexpr std::size_t blockBytes = std::size_t{8} << 20;

const Failure outOfMemory{"out of memory while receiving the reply"};

// Asks for huge pages over the whole 2 MiB pages inside the range: a big reply then costs a few
// hundred page faults instead of one per 4 KiB, which was most of the time spent on it. Advice
// only; nothing changes where it is not taken.
void adviseHugePages(void* data, std::size_t size) {
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    auto start = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(huge - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace

BlockBuffer::~BlockBuffer() {
    for (char* block : blocks_) ::munmap(block, blockBytes);
}

std::span<char> BlockBuffer::space() {
    if (blocks_.empty() || used_ == blockBytes) {
        void* block = ::mmap(nullptr, blockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                             -1, 0);
        if (block == MAP_FAILED) return {};
        adviseHugePages(block, blockBytes);
        blocks_.push_back(static_cast<char*>(block));
        used_ = 0;
    }
    return {blocks_.back() + used_, blockBytes - used_};
}

std::string BlockBuffer::take() {
    std::string text;
    text.reserve(size_);
    adviseHugePages(text.data(), size_);
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        text.append(blocks_[i], i + 1 == blocks_.size() ? used_ : blockBytes);
        ::munmap(blocks_[i], blockBytes);
    }
    blocks_.clear();
    size_ = used_ = 0;
    return text;
}

BodySink::BodySink(bool gzip, std::size_t limit) : gzip_(gzip), limit_(limit) {}

BodySink::~BodySink() {
    if (stream_) inflateEnd(stream_.get());
}

std::optional<Failure> BodySink::write(std::string_view received) {
    if (gzip_) return inflateSome(received);
    if (received.size() > limit_ - out_.size()) return Failure{TooLarge(limit_)};
    while (!received.empty()) {
        std::span<char> room = out_.space();
        if (room.empty()) return outOfMemory;
        std::size_t count = std::min(room.size(), received.size());
        std::copy_n(received.data(), count, room.data());
        out_.commit(count);
        received.remove_prefix(count);
    }
    return std::nullopt;
}

std::optional<Failure> BodySink::inflateSome(std::string_view received) {
    if (!stream_) {
        stream_ = std::make_unique<z_stream>();
        // 15 + 32: a gzip or zlib wrapper, told apart by its header.
        if (inflateInit2(stream_.get(), 15 + 32) != Z_OK) {
            stream_.reset();
            return outOfMemory;
        }
    }
    z_stream& z = *stream_;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(received.data()));
    z.avail_in = static_cast<uInt>(received.size());
    for (;;) {
        if (streamEnded_) {
            if (z.avail_in == 0) break;
            // Another gzip member follows the one that ended.
            inflateReset(&z);
            streamEnded_ = false;
        }
        std::span<char> room = out_.space();
        if (room.empty()) return outOfMemory;
        z.next_out = reinterpret_cast<Bytef*>(room.data());
        z.avail_out = static_cast<uInt>(room.size());
        int status = inflate(&z, Z_NO_FLUSH);
        out_.commit(room.size() - z.avail_out);
        if (out_.size() > limit_) return Failure{TooLarge(limit_)};
        if (status == Z_STREAM_END) {
            streamEnded_ = true;
        } else if (status != Z_OK && status != Z_BUF_ERROR) {
            return Failure{std::string("gzip: ") + (z.msg != nullptr ? z.msg : "invalid data")};
        } else if (z.avail_in == 0 && z.avail_out != 0) {
            break;  // all input taken, nothing held back for want of room
        }
    }
    return std::nullopt;
}

Result<std::string> BodySink::finish() {
    if (gzip_ && stream_ && !streamEnded_) {
        return Failure{"unexpected end of reply: gzip stream cut short"};
    }
    return out_.take();
}

}  // namespace orla::http
