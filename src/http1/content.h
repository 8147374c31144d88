#pragma once
// A body's content coding undone as its bytes arrive: plain bytes copied, gzip or zlib inflated,
// with a limit on the decoded bytes checked before they are kept.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct z_stream_s;

namespace http1 {

// Where decoded bytes go; the caller decides how they are held.
class Output {
public:
    virtual ~Output() = default;
    // Free room for decoded bytes; empty when memory runs out.
    virtual std::span<char> space() = 0;
    // Keeps `count` bytes written at the start of the last space().
    virtual void commit(std::size_t count) = 0;
    // Keeps plain bytes; false when memory runs out. By default through space() and commit().
    virtual bool append(std::string_view bytes);
};

// How a body is decoded.
struct ContentRules {
    bool compressed = false;          // gzip or zlib, told apart by its header
    std::uint64_t limit = UINT64_MAX; // decoded bytes kept at most
    bool membersMayFollow = false;    // another gzip member may follow one that ended
    bool emptyIsComplete = false;     // a compressed body of no bytes at all is an empty body
};

// Why a body cannot be decoded.
enum class ContentProblem {
    TooLarge,      // it decodes to more than the limit
    OutOfMemory,
    Corrupt,       // not a valid stream (`detail`: zlib's reason, when it gives one)
    BytesAfterEnd, // bytes follow the end of the stream
    CutShort,      // the body ended before the stream did
};

struct ContentError {
    ContentProblem problem;
    std::string detail = {};
};

// Decodes one body's bytes, piece by piece, into an Output.
class ContentDecoder {
public:
    explicit ContentDecoder(const ContentRules& rules);
    ~ContentDecoder();
    ContentDecoder(const ContentDecoder&) = delete;
    ContentDecoder& operator=(const ContentDecoder&) = delete;

    // Decodes the next bytes of the body into `out`.
    std::optional<ContentError> write(std::string_view bytes, Output& out);
    // Called once the body's framing has ended: a stream that did not end is cut short.
    std::optional<ContentError> finish() const;
    // Decoded bytes kept so far.
    std::uint64_t size() const { return size_; }

private:
    std::optional<ContentError> inflateSome(std::string_view bytes, Output& out);

    ContentRules rules_;
    std::uint64_t size_ = 0;
    std::unique_ptr<z_stream_s> stream_;  // set by the first compressed bytes
    bool streamEnded_ = false;
};

}  // namespace http1
