// ravix-local's reading of a request off the wire: the head's checks and the body decoder
// (length, chunks, gzip and deflate) within the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "local/http_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t piece = data[0] == 0 ? input.size() + 1 : data[0];
    const local::RequestLimits limits{1024, 256, 4096};
    std::size_t blank = input.find("\r\n\r\n");
    std::string_view head = input.substr(0, blank);
    auto parsed = local::parseRequestHead(head, limits);
    if (!parsed) {
        const local::WireRefusal& refusal = parsed.error();
        if (refusal.status < 400 || refusal.status > 499 || refusal.message.empty()) std::abort();
        return 0;
    }
    if (parsed->target.size() > limits.maxTargetBytes) std::abort();
    if (blank == std::string_view::npos) return 0;
    std::string_view rest = input.substr(blank + 4);
    local::BodyDecoder decoder(*parsed, limits.maxBodyBytes);
    while (!rest.empty() && !decoder.done()) {
        std::string_view bytes = rest.substr(0, piece);
        rest.remove_prefix(bytes.size());
        auto fed = decoder.feed(bytes);
        if (!fed) return 0;
        if (decoder.body().size() > limits.maxBodyBytes) std::abort();
    }
    if (decoder.done() && decoder.body().size() > limits.maxBodyBytes) std::abort();
    return 0;
}
