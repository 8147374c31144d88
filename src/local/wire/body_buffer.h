#pragma once
// The memory one request body is held in, mapped from the system for that body alone: it grows by
// moving its pages, never by copying its bytes; it is resident only as far as it is written; and it
// goes back to the system the moment the body is dropped. Held by the allocator instead, a large body
// was copied at each step of its growth, and the freed steps stayed in the process's free lists, so
// that rounds of large bodies left the server holding several times the budget of bodies in flight.

#include <cstddef>
#include <span>
#include <string_view>

namespace local {

// The bytes of one body, in memory of its own.
class BodyBuffer {
public:
    BodyBuffer() = default;
    BodyBuffer(BodyBuffer&& other) noexcept;
    BodyBuffer& operator=(BodyBuffer&& other) noexcept;
    BodyBuffer(const BodyBuffer&) = delete;
    BodyBuffer& operator=(const BodyBuffer&) = delete;
    // Gives the memory back.
    ~BodyBuffer() { release(); }

    // The room reserve(bytes) makes: a whole number of pages.
    static std::size_t roomFor(std::size_t bytes);
    // Makes room for `bytes` in all (see roomFor), keeping what is held; false, changing nothing,
    // when the system has no memory for it.
    bool reserve(std::size_t bytes);
    // The room after the bytes held.
    std::span<char> room() { return {data_ + size_, capacity_ - size_}; }
    // Keeps `count` bytes written at the start of room().
    void commit(std::size_t count) { size_ += count; }
    // Gives the memory back to the system; the buffer is empty after.
    void release();

    std::string_view view() const { return {data_, size_}; }
    std::size_t size() const { return size_; }
    // Bytes of room in all, held and free.
    std::size_t capacity() const { return capacity_; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace local
