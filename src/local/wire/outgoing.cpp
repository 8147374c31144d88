#include "local/wire/outgoing.h"

#include <unistd.h>

#include <algorithm>

namespace local {

namespace {

// Reads the next piece of the file once the client has taken the last one; false at its end.
bool nextPiece(Outgoing& out) {
    std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(filePiece, out.fileSize - out.fileAt));
    if (!out.file || wanted == 0) return false;
    out.piece.resize(wanted);
    ssize_t n = ::pread(::fileno(out.file.get()), out.piece.data(), wanted, static_cast<off_t>(out.fileAt));
    if (n <= 0) return false;  // the file shrank: the client sees a short body and its length tells
    out.piece.resize(static_cast<std::size_t>(n));
    out.fileAt += static_cast<std::uint64_t>(n);
    out.sent = 0;
    return true;
}

}  // namespace

WriteStop writeSome(Link& link, Outgoing& out, std::size_t& written) {
    for (;;) {
        if (out.part == 2 && out.sent == out.piece.size() && !nextPiece(out)) return WriteStop::Done;
        const std::string& part = out.part == 0 ? out.head : out.part == 1 ? out.body : out.piece;
        if (out.sent == part.size()) {
            if (out.part == 2) return WriteStop::Done;
            ++out.part;
            out.sent = 0;
            continue;
        }
        bool wantsRead = false;
        ssize_t n = link.sendSome(part.data() + out.sent, part.size() - out.sent, wantsRead);
        if (n == -1) return WriteStop::Failed;
        if (n == -2) return wantsRead ? WriteStop::WaitsToRead : WriteStop::WaitsToWrite;
        out.sent += static_cast<std::size_t>(n);
        written += static_cast<std::size_t>(n);
    }
}

}  // namespace local
