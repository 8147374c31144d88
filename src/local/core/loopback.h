#pragma once
// Whether an address is this host's own: listeners that must not be reached from the network, and
// what is served to local clients only, ask it.

#include <string>

namespace local {

// True for an address of this host only: 127.0.0.0/8, ::1, an IPv4-mapped 127.0.0.0/8
// (::ffff:127.0.0.1, as a socket listening on :: sees a local client) and the name localhost.
bool isLoopbackHost(const std::string& host);

}  // namespace local
