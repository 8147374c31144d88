/*
 * Decodes a body piece by piece into room that the Output lends. Plain bytes are copied, while
 * compressed ones go through one zlib stream that lives across calls, so a piece may end anywhere
 * within it. Bytes count only once committed, and size_ follows the commits to hold the limit over
 * the whole body. After the last write(), finish() tells whether the stream reached its end.
 */
#include "http1/content.h"

#include <zlib.h>

#include <algorithm>

namespace http1 {

// The room lent may be smaller than the input, so the copy goes in rounds. When room runs out, the
// rounds already committed stay.
bool Output::append(std::string_view bytes) {
    while (!bytes.empty()) {
        std::span<char> room = space();
        if (room.empty()) return false;
        std::size_t count = std::min(room.size(), bytes.size());
        std::copy_n(bytes.data(), count, room.data());
        commit(count);
        bytes.remove_prefix(count);
    }
    return true;
}

ContentDecoder::ContentDecoder(const ContentRules& rules) : rules_(rules) {}

ContentDecoder::~ContentDecoder() {
    if (stream_) inflateEnd(stream_.get());
}

std::optional<ContentError> ContentDecoder::write(std::string_view bytes, Output& out) {
    if (rules_.compressed) return inflateSome(bytes, out);
    // size_ never exceeds the limit, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes kept, 2 more pass and 3 are refused whole.
    if (bytes.size() > rules_.limit - size_) return ContentError{ContentProblem::TooLarge, {}};
    if (!out.append(bytes)) return ContentError{ContentProblem::OutOfMemory, {}};
    size_ += bytes.size();
    return std::nullopt;
}

std::optional<ContentError> ContentDecoder::inflateSome(std::string_view bytes, Output& out) {
    if (!stream_) {
        // make_unique zeroes the struct, and its null allocator fields tell zlib to use its
        // default ones.
        stream_ = std::make_unique<z_stream>();
        // 15 + 32: a gzip or zlib wrapper, told apart by its header.
        if (inflateInit2(stream_.get(), 15 + 32) != Z_OK) {
            // Dropped so that the destructor does not call inflateEnd on a stream that was never
            // set up.
            stream_.reset();
            return ContentError{ContentProblem::OutOfMemory, {}};
        }
    }
    z_stream& z = *stream_;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    for (;;) {
        // The flag outlives the call, so a member that starts in a later piece is met here as
        // well.
        if (streamEnded_) {
            if (z.avail_in == 0) break;
            if (!rules_.membersMayFollow) return ContentError{ContentProblem::BytesAfterEnd, {}};
            inflateReset(&z);
            streamEnded_ = false;
        }
        std::span<char> room = out.space();
        if (room.empty()) return ContentError{ContentProblem::OutOfMemory, {}};
        z.next_out = reinterpret_cast<Bytef*>(room.data());
        z.avail_out = static_cast<uInt>(room.size());
        int status = inflate(&z, Z_NO_FLUSH);
        std::size_t produced = room.size() - z.avail_out;
        // The limit holds for what the body decodes to, checked before the bytes are kept.
        if (produced > rules_.limit - size_) return ContentError{ContentProblem::TooLarge, {}};
        out.commit(produced);
        size_ += produced;
        if (status == Z_STREAM_END) {
            streamEnded_ = true;
        } else if (status != Z_OK && status != Z_BUF_ERROR) {
            return ContentError{ContentProblem::Corrupt, z.msg != nullptr ? z.msg : ""};
        } else if (z.avail_in == 0 && z.avail_out != 0) {
            break;  // all input taken, nothing held back for want of room
        }
    }
    return std::nullopt;
}

std::optional<ContentError> ContentDecoder::finish() const {
    // When nothing was ever written there is no stream, and emptyIsComplete decides whether that
    // counts as a complete body.
    bool started = stream_ != nullptr || !rules_.emptyIsComplete;
    if (rules_.compressed && started && !streamEnded_) return ContentError{ContentProblem::CutShort, {}};
    return std::nullopt;
}

}  // namespace http1
