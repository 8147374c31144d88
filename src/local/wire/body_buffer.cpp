/*
 * Keeps one body in an anonymous private mapping that reserve creates or grows and release unmaps.
 * Moves hand the mapping over, so one buffer owns it at a time.
 */
#include "local/wire/body_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace local {

BodyBuffer::BodyBuffer(BodyBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

BodyBuffer& BodyBuffer::operator=(BodyBuffer&& other) noexcept {
    if (this != &other) {
        release();
        // Emptying `other` keeps its destructor from unmapping the pages now owned here.
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

std::size_t BodyBuffer::roomFor(std::size_t bytes) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up: with 4096-byte pages, 5000 gives 8192, and 0 stays 0.
    return (bytes + page - 1) / page * page;
}

bool BodyBuffer::reserve(std::size_t bytes) {
    if (bytes <= capacity_) return true;
    std::size_t wanted = roomFor(bytes);
    // Pages are given to the mapping as they are first written; growing moves them, not their bytes.
    void* mapped = data_ ? ::mremap(data_, capacity_, wanted, MREMAP_MAYMOVE)
                         : ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A failed mremap leaves the old mapping in place, so the unchanged fields still describe it.
    if (mapped == MAP_FAILED) return false;
    data_ = static_cast<char*>(mapped);
    capacity_ = wanted;
    return true;
}

void BodyBuffer::release() {
    if (data_) ::munmap(data_, capacity_);
    data_ = nullptr;
    size_ = capacity_ = 0;
}

}  // namespace local
