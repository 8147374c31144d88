#pragma once
// Plain sockets to a loopback port, as syslog senders use them: connect, send every byte, frame by
// octet counting. Header only and free of GoogleTest, for the tests and the benchmarks alike.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace testsupport {

// A socket connected to a loopback port (SOCK_STREAM or SOCK_DGRAM); -1 when it cannot connect.
inline int connectLoopback(int port, int type) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends every byte, in pieces as the socket takes them; false when the peer went away first.
inline bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// A syslog message framed by octet counting (RFC 6587).
inline std::string octetCounted(std::string_view message) {
    return std::to_string(message.size()) + " " + std::string(message);
}

}  // namespace testsupport
