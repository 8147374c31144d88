// The reply reader over bytes a hostile server could send: head, framing, gzip, Location.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orla/http_message.h"
#include "orla/http_reply.h"

namespace {

using orla::http::Result;

// Hands the input out in pieces whose sizes come from the input's first byte, so that splits
// inside tokens and line ends are tried too.
class PieceSource : public orla::http::ByteSource {
public:
    PieceSource(std::string_view bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
    Result<std::size_t> readSome(char* data, std::size_t size) override {
        std::size_t count = std::min({size, piece_, bytes_.size()});
        std::copy_n(bytes_.data(), count, data);
        bytes_.remove_prefix(count);
        return count;
    }
    bool endedCleanly() const override { return piece_ % 2 == 0; }

private:
    std::string_view bytes_;
    std::size_t piece_;
};

constexpr std::size_t limit = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    PieceSource source(input, data[0] == 0 ? input.size() + 1 : data[0]);
    orla::http::ReplyReader reader(source, limit);
    auto head = reader.readHead();
    if (!head) {
        if (head.error().cause.empty()) std::abort();
        return 0;
    }
    const auto& replyHead = *head;
    if (replyHead.status < 200 || replyHead.status > 999) std::abort();
    if (!replyHead.location.empty()) {
        std::string next = orla::http::ResolveLocation("https://a.test/v1/x/y?q=1", replyHead.location);
        std::string_view scheme = orla::http::SchemeOf(next);
        if (scheme == "http" || scheme == "https") {
            // A resolved target holds no dot segment that could climb above the root.
            auto parsed = orla::http::ParseUrl(next);
            if (parsed) {
                std::string_view path = std::string_view(parsed->target).substr(0, parsed->target.find('?'));
                if (path.find("/../") != std::string_view::npos || path.ends_with("/..")) std::abort();
            }
        }
    }
    auto body = reader.readBody(replyHead);
    if (body) {
        if (body->size() > limit) std::abort();
        bool plainLength = !replyHead.chunked && !replyHead.gzip && replyHead.contentLength &&
                           replyHead.status != 204 && replyHead.status != 304;
        if (plainLength && body->size() != *replyHead.contentLength) std::abort();
    }
    return 0;
}
