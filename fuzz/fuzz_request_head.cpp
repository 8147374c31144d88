// The codec's strict reading of a request, as ravix-local reads one off the wire: the end of the
// head found in growing input, the head's checks, then the body's framing (length, chunks) and
// coding (gzip, deflate) within the limits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "http1/content.h"
#include "http1/framing.h"
#include "http1/lines.h"
#include "http1/request_head.h"

namespace {

// Holds what it is given, as the server holds a body; never runs out of memory.
class StringOutput : public http1::Output {
public:
    std::span<char> space() override { return scratch_; }
    void commit(std::size_t count) override { body.append(scratch_, count); }
    std::string body;

private:
    char scratch_[4096];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t piece = data[0] == 0 ? input.size() + 1 : data[0];
    const http1::RequestRules rules{256, 4096};
    // The head's end is looked for as the input arrives in pieces, and must be where a search of
    // the whole input finds it.
    http1::HeadEnd headEnd;
    std::optional<http1::HeadEnd::Found> end;
    for (std::size_t at = 0; !end && at < input.size(); at += piece) end = headEnd.find(input.substr(0, at + piece));
    std::size_t crlf = input.find("\r\n\r\n"), bare = input.find("\n\n");
    std::size_t first = std::min(crlf, bare);
    if (end.has_value() != (first != std::string_view::npos)) std::abort();
    if (!end) return 0;
    if (end->headBytes != first || end->skip != (first == bare ? 2 : 4)) std::abort();

    auto parsed = http1::parseRequestHead(input.substr(0, end->headBytes), rules);
    if (std::holds_alternative<http1::RequestError>(parsed)) return 0;
    const auto& head = std::get<http1::RequestHead>(parsed);
    if (head.target.size() > rules.maxTargetBytes) std::abort();
    if (head.framing == http1::Framing::Length && head.contentLength > rules.maxBodyBytes) std::abort();

    std::string_view rest = input.substr(end->headBytes + end->skip);
    http1::BodyFramer framer(head.framing, head.contentLength,
                             {.maxLineBytes = 64, .maxSizeDigits = 15, .maxChunkBytes = rules.maxBodyBytes,
                              .maxTrailerBytes = 256});
    http1::ContentDecoder decoder({.compressed = head.compressed, .limit = rules.maxBodyBytes});
    StringOutput out;
    while (!rest.empty() && !framer.done()) {
        std::string_view bytes = rest.substr(0, piece);
        rest.remove_prefix(bytes.size());
        while (!bytes.empty() && !framer.done()) {
            auto step = framer.next(bytes);
            if (step.error) return 0;
            if (step.consumed == 0 || step.consumed > bytes.size()) std::abort();
            bytes.remove_prefix(step.consumed);
            if (!step.data.empty() && decoder.write(step.data, out)) return 0;
            if (out.body.size() > rules.maxBodyBytes || out.body.size() != decoder.size()) std::abort();
        }
    }
    if (framer.done()) std::ignore = decoder.finish();
    return 0;
}
