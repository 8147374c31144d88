// A syslog stream, cut into frames and each frame read as a message. Whatever the bytes:
// - the frames do not depend on how the stream is split across reads (the first byte of the input
//   picks a read size; one whole read must give the same frames and the same verdict);
// - every message becomes a record line that the record path stores.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "local/records/record.h"
#include "local/syslog/syslog_frames.h"
#include "local/syslog/syslog_message.h"

namespace {

struct Read {
    std::vector<std::string> frames;
    bool broken = false;
    bool cut = false;
};

Read readIn(std::string_view stream, std::size_t step) {
    local::FrameReader reader(512, "--syslog-max-message");
    Read read;
    auto collect = [&](std::string_view frame) { read.frames.emplace_back(frame); };
    for (std::size_t at = 0; at < stream.size(); at += step) {
        if (!reader.feed(stream.substr(at, step), collect)) {
            read.broken = true;
            return read;
        }
    }
    read.cut = reader.finish(collect);
    return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t step = data[0] % 16 + 1;
    std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto whole = readIn(stream, stream.size() + 1);
    auto pieces = readIn(stream, step);
    // A broken stream stops at the first bad frame: the frames before it agree, but a split read
    // may hand on fewer of them before it sees the break.
    if (whole.broken != pieces.broken) std::abort();
    if (!whole.broken && (whole.frames != pieces.frames || whole.cut != pieces.cut)) std::abort();
    const local::Arrival arrival{1767323045678, local::fixedZone(3600)};
    for (const auto& frame : whole.frames) {
        auto line = local::syslogRecordLine(local::parseSyslogMessage(frame, arrival), arrival.timeMs);
        if (!local::parseRecord(line)) std::abort();
    }
    // A datagram is one message, the whole input.
    auto line = local::syslogRecordLine(local::parseSyslogMessage(stream, arrival), arrival.timeMs);
    if (!local::parseRecord(line)) std::abort();
    return 0;
}
