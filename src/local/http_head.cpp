/*
 * Reads an HTTP/1 request in two steps. The head is parsed in one go into a RequestHead, which
 * settles how the body is framed and whether it is compressed. A BodyDecoder built from that head
 * then takes the body in pieces cut at any point, strips the chunk framing, inflates the data if
 * needed and gathers the result. The body limit is applied to the declared length, to a chunk's
 * size and to the decoded bytes as they grow. What breaks a rule comes back as a WireRefusal with
 * its HTTP status.
 */
#include "local/http_head.h"

#include <algorithm>
#include <cctype>

namespace local {

namespace {

// Caps any line the decoder gathers across feeds, trailers included, so a line that never ends
// cannot grow without bound.
constexpr std::size_t maxChunkLineBytes = 1024;
// Caps the sum of the trailer lines, counted without their line ends.
constexpr std::size_t maxTrailerBytes = 8 * 1024;

WireRefusal badRequest(std::string message) { return {400, "BadRequest", std::move(message)}; }

WireRefusal tooLarge(std::size_t limit) {
    return {413, "PayloadTooLarge",
            "the request body is larger than this server accepts (" + std::to_string(limit) + " bytes, decoded)"};
}

bool isTokenCharacter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The check for empty text is needed because all_of is true of an empty range, which would let a
// header line such as ": x" through.
bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return isTokenCharacter(c); });
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Splits the head into lines ending in CRLF (a bare LF is taken as a line end too).
std::vector<std::string_view> linesOf(std::string_view head) {
    // The lines are views into `head`, which must outlive them. A final line end adds no empty
    // line, but a blank line does: "A\r\n\r\n" gives "A" and "".
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        auto end = head.find('\n');
        auto line = head.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // Without this case, npos + 1 would wrap to 0 and the same last line would be read
        // forever.
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    }
    return lines;
}

Expected<void, WireRefusal> readRequestLine(std::string_view line, RequestHead& out, const RequestLimits& limits) {
    auto first = line.find(' ');
    // A missing first blank must stay npos, since npos + 1 would start the second search at 0.
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
        return badRequest("the request line must read METHOD TARGET HTTP/1.1");
    }
    out.method = std::string(line.substr(0, first));
    // In "GET /a HTTP/1.1" the blanks are at 3 and 6, so the target is the 2 bytes from 4. Two
    // blanks in a row leave it empty, which is refused below.
    out.target = std::string(line.substr(first + 1, second - first - 1));
    auto version = line.substr(second + 1);
    if (!isToken(out.method) || out.target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
        return badRequest("the request line must read METHOD TARGET HTTP/1.1");
    }
    out.http10 = version == "HTTP/1.0";
    if (out.target.size() > limits.maxTargetBytes) {
        return WireRefusal{414, "UriTooLong",
                           "the request target is longer than " + std::to_string(limits.maxTargetBytes) + " bytes"};
    }
    // The line was split at its blanks, so this catches tabs, stray CRs and other control bytes.
    // Bytes from 0x80 up pass.
    if (std::any_of(out.target.begin(), out.target.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
        return badRequest("the request target holds a blank or a control character");
    }
    return {};
}

}  // namespace

// The head must come without the blank line that closes it, because an empty line is refused as a
// header without a colon.
Expected<RequestHead, WireRefusal> parseRequestHead(std::string_view head, const RequestLimits& limits) {
    auto lines = linesOf(head);
    if (lines.empty()) return badRequest("the request is empty");
    RequestHead out;
    if (auto read = readRequestLine(lines.front(), out, limits); !read) return read.error();
    std::optional<std::string> contentLength, transferEncoding, contentEncoding;
    int hosts = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        // The name check below would refuse such a line as well; this one gives the real reason.
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            return badRequest("header line " + std::to_string(i) + " continues the one before; that form is refused");
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return badRequest("header line " + std::to_string(i) + " has no colon");
        auto name = line.substr(0, colon);
        // The name is not trimmed, so "Host : x" is refused for the blank before its colon.
        if (!isToken(name)) {
            return badRequest("header line " + std::to_string(i) + " has no valid name before its colon");
        }
        auto value = trimmed(line.substr(colon + 1));
        // linesOf drops a CR just before the LF; a CR anywhere else in the value is still there
        // and is caught here.
        bool control = std::any_of(value.begin(), value.end(),
                                   [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
        if (control) {
            return badRequest("the header " + std::string(name) + " holds a control character");
        }
        std::string key = lowered(name);
        // These three headers describe the body as sent, which the decoder undoes, so they are
        // kept apart and do not reach out.headers.
        std::optional<std::string>* framing = key == "content-length"      ? &contentLength
                                              : key == "transfer-encoding" ? &transferEncoding
                                              : key == "content-encoding"  ? &contentEncoding
                                                                           : nullptr;
        if (framing) {
            // `*framing` is the optional itself, true once the header was seen, even with an empty
            // value. A repeat is refused even if both values agree.
            if (*framing) return badRequest("the header " + std::string(name) + " is given twice");
            *framing = std::string(value);
            continue;
        }
        if (key == "expect") {
            if (lowered(value) != "100-continue") {
                return WireRefusal{417, "ExpectationFailed", "only \"Expect: 100-continue\" is understood"};
            }
            out.expectContinue = true;
            continue;
        }
        // These concern the connection and not the request, so a reader of out.headers will not
        // find them there.
        if (key == "connection" || key == "keep-alive" || key == "te" || key == "upgrade") continue;
        if (key == "host") ++hosts;
        out.headers.emplace_back(std::string(name), std::string(value));
    }
    // Two parties could each pick another of two Hosts; HTTP/1.1 makes it required.
    if (hosts > 1) return badRequest("the header Host is given twice");
    if (hosts == 0 && !out.http10) return badRequest("an HTTP/1.1 request needs a Host header");
    if (contentLength && transferEncoding) {
        return badRequest("Content-Length and Transfer-Encoding together make the body's end ambiguous");
    }
    if (transferEncoding) {
        // The value is compared whole, so a list such as "gzip, chunked" is refused too.
        if (lowered(*transferEncoding) != "chunked") {
            return badRequest("Transfer-Encoding must be exactly chunked, got \"" + *transferEncoding + "\"");
        }
        out.framing = Framing::Chunked;
    }
    if (contentLength) {
        const auto& digits = *contentLength;
        // 18 decimal digits always fit in 64 bits, so stoull cannot overflow. A sign, a blank or a
        // list such as "5, 5" fails the digit check.
        if (digits.empty() || digits.size() > 18 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return badRequest("Content-Length must be a decimal number, got \"" + digits + "\"");
        }
        out.contentLength = std::stoull(digits);
        out.framing = Framing::Length;
        // The length as sent is compared, so a compressed body over the limit is refused before
        // any of it is read.
        if (out.contentLength > limits.maxBodyBytes) return tooLarge(limits.maxBodyBytes);
    }
    if (contentEncoding) {
        std::string coding = lowered(*contentEncoding);
        if (coding == "gzip" || coding == "deflate" || coding == "x-gzip") {
            out.compressed = true;
        } else if (coding != "identity") {
            return WireRefusal{415, "UnsupportedContentEncoding",
                               "Content-Encoding must be gzip, deflate or identity, got \"" + *contentEncoding + "\""};
        }
    }
    return out;
}

BodyDecoder::BodyDecoder(const RequestHead& head, std::size_t maxBodyBytes)
    : framing_(head.framing), maxBodyBytes_(maxBodyBytes) {
    if (framing_ == Framing::Chunked) state_ = State::SizeLine;
    // A length of 0 must not enter Data: feed leaves that state only when it is given bytes, and
    // none would come.
    if (framing_ == Framing::Length && head.contentLength > 0) {
        remaining_ = head.contentLength;
        state_ = State::Data;
        // The length is known and within the limit: the body is held once, at its size.
        if (!head.compressed) body_.reserve(static_cast<std::size_t>(head.contentLength));
    }
    if (head.compressed && state_ != State::Done) {
        // make_unique zeroes the struct, and zlib takes null allocator fields as a request for its
        // own defaults.
        inflater_ = std::make_unique<z_stream>();
        // 15 + 32: a zlib or gzip header, told apart by the inflater.
        if (inflateInit2(inflater_.get(), 15 + 32) != Z_OK) inflater_.reset();
    }
}

// The unique_ptr frees just the struct; inflateEnd frees what zlib allocated behind it.
BodyDecoder::~BodyDecoder() {
    if (inflater_) inflateEnd(inflater_.get());
}

void BodyDecoder::append(std::string_view data) {
    // A body of unknown size grows by half at a time, not double, so it never holds much more than it has.
    std::size_t needed = body_.size() + data.size();
    if (needed > body_.capacity()) {
        // With 4096 bytes full and one more needed, this gives 6144.
        std::size_t grown = std::max(needed, std::max<std::size_t>(body_.capacity() + body_.capacity() / 2, 4096));
        // A fresh string takes exactly the capacity asked for (reserve on a full one would double it).
        std::string larger;
        // Growth stops at the body limit: under a limit of 5000, those 6144 become 5000. The inner
        // max keeps the capacity from falling below what is needed now.
        larger.reserve(std::min(grown, std::max(needed, maxBodyBytes_)));
        larger.append(body_);
        body_.swap(larger);
    }
    body_.append(data);
}

Expected<void, WireRefusal> BodyDecoder::take(std::string_view data) {
    if (!inflater_) {
        // Checked before the bytes are added, so body_ never exceeds the limit.
        if (body_.size() + data.size() > maxBodyBytes_) return tooLarge(maxBodyBytes_);
        append(data);
        return {};
    }
    // The compressed stream ended in an earlier piece. A second gzip member after the first counts
    // as extra bytes too.
    if (inflateEnded_) {
        if (data.empty()) return {};
        return badRequest("bytes follow the end of the compressed body");
    }
    // zlib declares next_in without const, but inflate only reads from it.
    inflater_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    inflater_->avail_in = static_cast<uInt>(data.size());
    char out[16 * 1024];
    while (inflater_->avail_in > 0) {
        inflater_->next_out = reinterpret_cast<Bytef*>(out);
        // A round yields at most 16 KiB, so a small input that expands enormously is stopped
        // within one buffer of the limit.
        inflater_->avail_out = sizeof out;
        int status = inflate(inflater_.get(), Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            return badRequest("the compressed body cannot be decoded");
        }
        std::size_t produced = sizeof out - inflater_->avail_out;
        // The limit holds for what the body decodes to, checked as it grows.
        if (body_.size() + produced > maxBodyBytes_) return tooLarge(maxBodyBytes_);
        append(std::string_view(out, produced));
        if (status == Z_STREAM_END) {
            inflateEnded_ = true;
            if (inflater_->avail_in > 0) return badRequest("bytes follow the end of the compressed body");
            break;
        }
        // No progress is possible with the input at hand, and another round would repeat this one.
        if (status == Z_BUF_ERROR && produced == 0) break;
    }
    return {};
}

// Called when the framing says the body is over. A compressed stream that has not reached its own
// end by then was cut short.
Expected<void, WireRefusal> BodyDecoder::finish() {
    state_ = State::Done;
    if (inflater_ && !inflateEnded_) return badRequest("the compressed body ends before its end");
    return {};
}

Expected<void, WireRefusal> BodyDecoder::sizeLine(std::string_view line) {
    // Chunk extensions are dropped: "1a;name=x" is read as 1a, a chunk of 26 bytes.
    auto size = line.substr(0, line.find(';'));
    size = trimmed(size);
    // 15 hexadecimal digits are 60 bits, so stoull cannot overflow. The digit check also keeps out
    // the sign and the "0x" that stoull would accept.
    if (size.empty() || size.size() > 15 ||
        !std::all_of(size.begin(), size.end(), [](unsigned char c) { return std::isxdigit(c); })) {
        return badRequest("a chunk size must be hexadecimal digits");
    }
    remaining_ = std::stoull(std::string(size), nullptr, 16);
    // This bounds one chunk; take checks the total over all chunks.
    if (remaining_ > maxBodyBytes_) return tooLarge(maxBodyBytes_);
    state_ = remaining_ == 0 ? State::Trailer : State::Data;
    return {};
}

// state_, remaining_ and line_ carry over between calls, so a cut may fall anywhere. For
// "5\r\nhello\r\n0\r\n\r\n" the states run SizeLine, Data, DataEnd, SizeLine, Trailer, Done.
Expected<void, WireRefusal> BodyDecoder::feed(std::string_view bytes) {
    while (!bytes.empty() && state_ != State::Done) {
        if (state_ == State::Data) {
            auto piece = bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size())));
            bytes.remove_prefix(piece.size());
            remaining_ -= piece.size();
            if (auto taken = take(piece); !taken) return taken.error();
            if (remaining_ > 0) continue;
            if (framing_ == Framing::Length) return finish();
            state_ = State::DataEnd;
            continue;
        }
        // The other states read lines: a chunk's size, the line end after its data, trailers.
        auto end = bytes.find('\n');
        // Without an LF the rest of the bytes is taken, and the unfinished line waits in line_ for
        // the next call.
        line_.append(bytes.substr(0, end));
        bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
        if (line_.size() > maxChunkLineBytes) {
            return badRequest("a chunk line is longer than " + std::to_string(maxChunkLineBytes) + " bytes");
        }
        if (end == std::string_view::npos) continue;
        std::string line = std::move(line_);
        // A moved-from string has no specified content, so it is cleared before the next line is
        // gathered.
        line_.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (state_ == State::SizeLine) {
            if (auto sized = sizeLine(line); !sized) return sized.error();
        } else if (state_ == State::DataEnd) {
            // After the data only the line end may follow: a size of 3 before "hello" leaves "lo"
            // here.
            if (!line.empty()) return badRequest("a chunk's data is longer than its size");
            state_ = State::SizeLine;
        } else if (line.empty()) {
            // An empty line ends the trailers, whose text is counted but not kept.
            return finish();
        } else if ((trailerBytes_ += line.size()) > maxTrailerBytes) {
            return badRequest("the trailer lines are longer than " + std::to_string(maxTrailerBytes) + " bytes");
        }
    }
    return {};
}

}  // namespace local
