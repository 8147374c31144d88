#pragma once
// A raw TCP client for the wire tests: it sends exactly the bytes given and reads what comes back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "local/api/reply.h"

namespace local::testing {

// A plain TCP connection to the server under test.
class RawConnection {
public:
    // With `receiveBuffer`, the socket takes at most about that much before the server must wait.
    explicit RawConnection(int port, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(RawConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}
    RawConnection& operator=(RawConnection&& other) noexcept {
        std::swap(fd_, other.fd_);
        std::swap(connected_, other.connected_);
        return *this;
    }

    bool connected() const { return connected_; }
    // Sends bytes; false when the server has closed the connection.
    bool send(std::string_view bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Closes the sending side, as some clients do once their request is out.
    void halfClose() { ::shutdown(fd_, SHUT_WR); }
    // True once the server has closed the connection (what it sent before is read and dropped).
    bool closedByServer() {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
            if (n < 0) return false;
        }
    }
    // Everything the server sends until it closes, or until `limit` passes.
    std::string readAll(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::string reply;
        auto until = std::chrono::steady_clock::now() + limit;
        char buffer[4096];
        while (std::chrono::steady_clock::now() < until) {
            pollfd wait{fd_, POLLIN, 0};
            if (::poll(&wait, 1, 50) <= 0) continue;
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            reply.append(buffer, static_cast<std::size_t>(n));
        }
        return reply;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// The status and the envelope's code of a raw reply.
struct RawAnswer {
    int status = 0;
    std::string code;
};

inline RawAnswer parseRaw(const std::string& reply) {
    RawAnswer answer;
    if (reply.rfind("HTTP/1.1 ", 0) == 0) answer.status = std::atoi(reply.c_str() + 9);
    auto body = reply.find("\r\n\r\n");
    if (body != std::string::npos) {
        auto envelope = Json::parse(reply.substr(body + 4), nullptr, false);
        if (envelope.is_object()) answer.code = envelope.value("code", "");
    }
    return answer;
}

}  // namespace local::testing
