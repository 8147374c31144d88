#include "orla/http_reply.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "orla/http_body.h"

namespace orla::http {

namespace {

constexpr std::size_t readBytes = 65536;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view text) {
    std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A decimal or hexadecimal count that fits; nullopt for anything else.
std::optional<std::size_t> parseCount(std::string_view text, int base) {
    std::size_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

Failure malformed(std::string_view what) {
    return Failure{"malformed reply: " + std::string(what)};
}

// Reads one header line into the head; a failure for what cannot be read safely.
std::optional<Failure> takeHeader(std::string_view line, ReplyHead& head) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return malformed("header line without a name");
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimmed(line.substr(colon + 1));
    if (equalsIgnoringCase(name, "Content-Length")) {
        auto length = parseCount(value, 10);
        if (!length || (head.contentLength && *head.contentLength != *length)) {
            return malformed("invalid Content-Length " + Quoted(value));
        }
        head.contentLength = length;
    } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
        head.chunked = value.size() >= 7 && equalsIgnoringCase(value.substr(value.size() - 7), "chunked");
    } else if (equalsIgnoringCase(name, "Content-Encoding")) {
        head.gzip = equalsIgnoringCase(value, "gzip") || equalsIgnoringCase(value, "x-gzip");
    } else if (equalsIgnoringCase(name, "Location")) {
        head.location = value;
    }
    return std::nullopt;
}

}  // namespace

std::string TooLarge(std::size_t limit) {
    return "reply larger than " + std::to_string(limit) + " bytes";
}

std::size_t ReceivedLimit(std::size_t limit, bool gzip) {
    if (!gzip) return limit;
    std::size_t growth = limit / 8 + limit / 64 + 65536;
    return limit > SIZE_MAX - growth ? SIZE_MAX : limit + growth;
}

ReplyReader::ReplyReader(ByteSource& source, std::size_t limit)
    : source_(source), limit_(limit), buffer_(readBytes) {}

Result<bool> ReplyReader::fill() {
    if (begin_ > 0) {
        std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    auto got = source_.readSome(buffer_.data() + end_, buffer_.size() - end_);
    if (auto* failure = std::get_if<Failure>(&got)) return std::move(*failure);
    end_ += std::get<std::size_t>(got);
    return std::get<std::size_t>(got) > 0;
}

Result<std::string> ReplyReader::readLine() {
    for (;;) {
        std::string_view unread(buffer_.data() + begin_, end_ - begin_);
        std::size_t newline = unread.find('\n');
        if (newline != std::string_view::npos) {
            std::string_view line = unread.substr(0, newline);
            if (line.ends_with('\r')) line.remove_suffix(1);
            begin_ += newline + 1;
            return std::string(line);
        }
        if (unread.size() > maxReplyHeadBytes) {
            return Failure{"reply header larger than " + std::to_string(maxReplyHeadBytes) + " bytes"};
        }
        auto more = fill();
        if (auto* failure = std::get_if<Failure>(&more)) return std::move(*failure);
        if (!std::get<bool>(more)) return Failure{"unexpected end of reply: the server closed the connection"};
    }
}

Result<ReplyHead> ReplyReader::readHead() {
    for (;;) {
        ReplyHead head;
        std::size_t headBytes = 0;
        auto statusLine = readLine();
        if (auto* failure = std::get_if<Failure>(&statusLine)) return std::move(*failure);
        const std::string& status = std::get<std::string>(statusLine);
        auto code = status.size() >= 12 && status.starts_with("HTTP/1.") && status[8] == ' '
                        ? parseCount(std::string_view(status).substr(9, 3), 10)
                        : std::nullopt;
        if (!code || *code < 100 || *code > 999) return malformed("status line " + Quoted(status));
        head.status = static_cast<int>(*code);
        // A header line is taken once the next line shows that it is not folded onto it.
        std::string field;
        for (;;) {
            auto line = readLine();
            if (auto* failure = std::get_if<Failure>(&line)) return std::move(*failure);
            const std::string& text = std::get<std::string>(line);
            if (text.empty()) break;
            headBytes += text.size() + 2;
            if (headBytes > maxReplyHeadBytes) {
                return Failure{"reply header larger than " + std::to_string(maxReplyHeadBytes) + " bytes"};
            }
            if (text.front() == ' ' || text.front() == '\t') {
                // An old server may fold a long value onto the next line; the fold reads as a blank.
                if (field.empty()) return malformed("folded line before the first header");
                field.append(" ").append(trimmed(text));
                continue;
            }
            if (!field.empty()) {
                if (auto failure = takeHeader(field, head)) return std::move(*failure);
            }
            field = text;
        }
        if (!field.empty()) {
            if (auto failure = takeHeader(field, head)) return std::move(*failure);
        }
        if (head.status >= 200) return head;
    }
}

template <typename Consume>
std::optional<Failure> ReplyReader::forward(std::optional<std::size_t> count, Consume&& consume) {
    std::size_t done = 0;
    for (;;) {
        std::size_t ready = end_ - begin_;
        if (count) ready = std::min(ready, *count - done);
        if (ready > 0) {
            if (auto failure = consume(std::string_view(buffer_.data() + begin_, ready))) return failure;
            begin_ += ready;
            done += ready;
        }
        if (count && done == *count) return std::nullopt;
        auto more = fill();
        if (auto* failure = std::get_if<Failure>(&more)) return std::move(*failure);
        if (!std::get<bool>(more)) {
            if (!count && source_.endedCleanly()) return std::nullopt;
            if (!count) return Failure{"unexpected end of reply: the connection closed without TLS close_notify"};
            return Failure{"unexpected end of reply: " + std::to_string(done) + " of " +
                           std::to_string(*count) + " bytes received"};
        }
    }
}

Result<std::string> ReplyReader::readBody(const ReplyHead& head) {
    if (head.status == 204 || head.status == 304) return std::string();
    // The limit is on the decoded body; the bytes that arrive are bounded as well, so that a
    // stream that decodes to little cannot go on for ever.
    const std::size_t receivedLimit = ReceivedLimit(limit_, head.gzip);
    auto tooMuchReceived = [&] {
        return Failure{receivedLimit == limit_ ? TooLarge(limit_)
                                               : TooLarge(limit_) + ": more than " +
                                                     std::to_string(receivedLimit) +
                                                     " bytes of gzip received"};
    };
    if (!head.chunked && head.contentLength && *head.contentLength > receivedLimit) {
        return tooMuchReceived();
    }
    BodySink sink(head.gzip, limit_);
    std::size_t received = 0;
    auto consume = [&](std::string_view bytes) -> std::optional<Failure> {
        received += bytes.size();
        if (received > receivedLimit) return tooMuchReceived();
        return sink.write(bytes);
    };
    if (!head.chunked) {
        if (auto failure = forward(head.contentLength, consume)) return std::move(*failure);
        return sink.finish();
    }
    for (;;) {
        auto sizeLine = readLine();
        if (auto* failure = std::get_if<Failure>(&sizeLine)) return std::move(*failure);
        std::string_view text = std::get<std::string>(sizeLine);
        auto size = parseCount(trimmed(text.substr(0, text.find(';'))), 16);
        if (!size) return malformed("chunk size " + Quoted(text));
        if (*size > receivedLimit) return tooMuchReceived();
        if (*size == 0) break;
        if (auto failure = forward(*size, consume)) return std::move(*failure);
        auto end = readLine();
        if (auto* failure = std::get_if<Failure>(&end)) return std::move(*failure);
        if (!std::get<std::string>(end).empty()) return malformed("chunk without its line end");
    }
    // Trailer lines up to the blank line that ends the body.
    for (std::size_t trailer = 0;; trailer += 1) {
        auto line = readLine();
        if (auto* failure = std::get_if<Failure>(&line)) return std::move(*failure);
        if (std::get<std::string>(line).empty()) break;
        if (trailer > 100) return malformed("too many trailer lines");
    }
    return sink.finish();
}

}  // namespace orla::http
