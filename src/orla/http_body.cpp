#include "orla/http_body.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace orla::http {

namespace {

// Large enough that a big reply needs few blocks, small enough that the one block beyond the
// body that may be held while copying it out does not matter.
constexpr std::size_t blockBytes = std::size_t{8} << 20;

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

}  // namespace orla::http
