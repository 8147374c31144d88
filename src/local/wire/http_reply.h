#pragma once
// An HTTP reply as bytes: the status line with its reason phrase, the headers every reply carries,
// and the handler's reply turned into what goes out.

#include <cstdint>
#include <string>
#include <string_view>

#include "local/core/handler.h"
#include "local/wire/outgoing.h"

namespace local {

// The reason phrase of a status; "Error" for one this server never sends.
const char* reasonPhrase(int status);

// The status line and headers of a reply whose connection closes after it; `extra` holds whole
// header lines, each ending in CRLF.
std::string replyHead(int status, std::string_view contentType, std::uint64_t length, std::string_view extra = {});

// The bytes of a reply: its head, then its body or its file; a HEAD request gets the head alone.
Outgoing outgoingOf(WireReply reply, bool headOnly);

}  // namespace local
