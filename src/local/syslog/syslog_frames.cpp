/*
 * Cuts a syslog stream into frames, however its bytes are split across calls. feed settles the
 * framing once, then loops over the counted or the line reader, each of which takes at most one
 * frame per call and shortens the view it was given. What a chunk leaves incomplete waits in
 * pending_ for the next feed. finish comes last, when the stream has ended.
 */
#include "local/syslog/syslog_frames.h"

namespace local {

namespace {

// A length has at most this many digits: more than any frame limit needs.
constexpr std::size_t maxLengthDigits = 9;

}  // namespace

ravix::Status FrameReader::tooLong(std::size_t bytes) const {
    return "a syslog frame of " + std::to_string(bytes) + " bytes or more is longer than " + limitName_ + " (" +
           std::to_string(maxFrameBytes_) + " bytes)";
}

ravix::Status FrameReader::feed(std::string_view bytes, const std::function<void(std::string_view)>& onFrame) {
    if (framing_ == Framing::Unknown && !bytes.empty()) {
        framing_ = bytes.front() >= '0' && bytes.front() <= '9' ? Framing::OctetCounted : Framing::NewlineTerminated;
    }
    while (!bytes.empty()) {
        auto fed = framing_ == Framing::OctetCounted ? feedCounted(bytes, onFrame) : feedLines(bytes, onFrame);
        if (!fed) return fed;
    }
    return {};
}

ravix::Status FrameReader::feedCounted(std::string_view& bytes, const std::function<void(std::string_view)>& onFrame) {
    if (frameLength_ == 0) {
        // The length: digits (the first not 0) up to a blank.
        while (!bytes.empty()) {
            char c = bytes.front();
            bytes.remove_prefix(1);
            if (c == ' ' && !pending_.empty()) {
                frameLength_ = std::stoul(pending_);
                pending_.clear();
                if (frameLength_ > maxFrameBytes_) return tooLong(frameLength_);
                break;
            }
            // Refusing a leading 0 also keeps frameLength_ above 0 once read, since 0 means the
            // length is still being read.
            if (c < '0' || c > '9' || (c == '0' && pending_.empty())) {
                return "a syslog frame's length is not a number: octet counting wants LENGTH, a blank, then the message";
            }
            pending_ += c;
            // The first nine digits of a longer number are a lower bound of it, hence "or more" in
            // the error.
            if (pending_.size() > maxLengthDigits) return tooLong(std::stoul(pending_.substr(0, maxLengthDigits)));
        }
        if (frameLength_ == 0) return {};
    }
    // pending_ now holds message bytes, no longer digits. With a length of 10 and 4 bytes pending,
    // 6 are wanted; of a chunk of 8, the last 2 stay for the next frame.
    std::size_t wanted = frameLength_ - pending_.size();
    if (pending_.empty() && bytes.size() >= wanted) {
        onFrame(bytes.substr(0, wanted));  // the whole frame is at hand: no copy
    } else {
        pending_.append(bytes.substr(0, wanted));
        if (pending_.size() < frameLength_) {
            bytes = {};
            return {};
        }
        onFrame(pending_);
        pending_.clear();
    }
    bytes.remove_prefix(std::min(wanted, bytes.size()));
    frameLength_ = 0;
    return {};
}

ravix::Status FrameReader::feedLines(std::string_view& bytes, const std::function<void(std::string_view)>& onFrame) {
    auto end = bytes.find('\n');
    if (end == std::string_view::npos) {
        // Checked before appending, so an endless line cannot grow pending_ past the limit.
        if (pending_.size() + bytes.size() > maxFrameBytes_) return tooLong(pending_.size() + bytes.size());
        pending_.append(bytes);
        bytes = {};
        return {};
    }
    if (pending_.size() + end > maxFrameBytes_) return tooLong(pending_.size() + end);
    std::string_view line = bytes.substr(0, end);
    if (!pending_.empty()) {
        pending_.append(line);
        line = pending_;
    }
    // Done after joining, because the carriage return may have ended an earlier chunk.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) onFrame(line);
    // Cleared only after onFrame, as the line may be a view of pending_.
    pending_.clear();
    bytes.remove_prefix(end + 1);
    return {};
}

bool FrameReader::finish(const std::function<void(std::string_view)>& onFrame) {
    bool cut = false;
    if (framing_ == Framing::NewlineTerminated) {
        std::string_view line = pending_;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) onFrame(line);
    } else {
        // Counts as cut both inside a message and inside the digits of its length.
        cut = frameLength_ > 0 || !pending_.empty();
    }
    pending_.clear();
    frameLength_ = 0;
    return cut;
}

}  // namespace local
