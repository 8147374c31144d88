#pragma once
// A reply on its way out, written as the client takes it: its head and body from memory, then an
// open file read a piece at a time, so that a slow client of a large file pins little memory.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "local/wire/link.h"

namespace local {

// A file is sent in pieces of this size.
inline constexpr std::size_t filePiece = 64 * 1024;

// A reply on its way out: the head and the body, or the head and an open file.
struct Outgoing {
    std::string head;
    std::string body;
    std::shared_ptr<std::FILE> file;  // stays readable even if its task is deleted meanwhile
    std::uint64_t fileSize = 0;
    std::uint64_t fileAt = 0;  // bytes of the file read so far
    std::string piece;         // the part of the file being sent
    int part = 0;              // 0 head, 1 body, 2 file pieces
    std::size_t sent = 0;      // bytes sent of the current part
};

// Where writing a reply stopped.
enum class WriteStop {
    Done,          // all of it went out (or the file ended early: the client sees a short body)
    WaitsToWrite,  // the socket takes nothing more now
    WaitsToRead,   // TLS must read before it can write again
    Failed,        // the connection failed
};

// Writes as much of `out` as the link takes now; `written` grows by the bytes that went out.
WriteStop writeSome(Link& link, Outgoing& out, std::size_t& written);

}  // namespace local
