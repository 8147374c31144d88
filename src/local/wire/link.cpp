/*
 * Wraps a client's socket, plain or TLS, behind one set of results: a count of bytes, 0 at the
 * end, -1 for failure and -2 for try again later. With TLS, startTls() comes first, then
 * handshake() is repeated as the socket becomes ready until it says Done. The descriptor must
 * already be non-blocking, since nothing here sets that.
 */
#include "local/wire/link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <tuple>

namespace local {

Link::~Link() {
    // SSL_free() does not close a descriptor given with SSL_set_fd(), so the socket is closed
    // separately. The count drops last, once the descriptor is really free.
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
    --count->open;
}

bool Link::startTls(SSL_CTX* context) {
    ssl = SSL_new(context);
    if (!ssl) return false;
    SSL_set_fd(ssl, fd);
    SSL_set_accept_state(ssl);
    return true;
}

Handshake Link::handshake() {
    int done = SSL_do_handshake(ssl);
    if (done == 1) return Handshake::Done;
    int error = SSL_get_error(ssl, done);
    if (error == SSL_ERROR_WANT_READ) return Handshake::WantsRead;
    if (error == SSL_ERROR_WANT_WRITE) return Handshake::WantsWrite;
    return Handshake::Failed;
}

ssize_t Link::receive(char* buffer, std::size_t size) {
    if (ssl) {
        // OpenSSL takes an int, so `size` must fit one.
        int n = SSL_read(ssl, buffer, static_cast<int>(size));
        if (n > 0) return n;
        int error = SSL_get_error(ssl, n);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return -2;
        // Only a TLS close notify counts as a proper end (0); a connection cut without one is an
        // error.
        return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    ssize_t n = ::recv(fd, buffer, size, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return -2;
    return n;
}

ssize_t Link::sendSome(const char* data, std::size_t size, bool& wantsRead) {
    wantsRead = false;
    if (ssl) {
        // The cap keeps the cast to int from overflowing: 3 GiB is offered as 1 GiB and the caller
        // sends the rest. Do not pass a size of 0 with TLS, which SSL_write() does not define;
        // writeSome() skips empty parts.
        int n = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
        if (n > 0) return n;
        int error = SSL_get_error(ssl, n);
        if (error == SSL_ERROR_WANT_WRITE) return -2;
        if (error == SSL_ERROR_WANT_READ) {
            wantsRead = true;
            return -2;
        }
        return -1;
    }
    // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE,
    // which by default ends the process.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) return n;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -2 : -1;
}

void Link::sendBestEffort(std::string_view bytes) {
    bool wantsRead = false;
    std::ignore = sendSome(bytes.data(), bytes.size(), wantsRead);
}

void Link::finish() {
    // The close notify has to go before the sending side is shut, as nothing can follow that. The
    // client's own notify is not waited for.
    if (ssl) SSL_shutdown(ssl);
    ::shutdown(fd, SHUT_WR);
}

bool Link::peerGone() const {
    // No events are asked for: poll() reports POLLHUP and POLLERR regardless, and the zero timeout
    // makes it return at once.
    pollfd peer{fd, 0, 0};
    return ::poll(&peer, 1, 0) > 0 && (peer.revents & (POLLHUP | POLLERR));
}

ravix::Expected<TlsContext> serverTlsContext(const std::string& certFile, const std::string& keyFile) {
    TlsContext context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    // TLS 1.2 offers only suites with authenticated encryption; TLS 1.3 has no others.
    if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(context.get(), "ECDHE+AESGCM:ECDHE+CHACHA20") != 1 ||
        SSL_CTX_use_certificate_chain_file(context.get(), certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context.get()) != 1) {
        // Errors left in the thread's queue could mislead a later SSL_get_error() on another
        // connection.
        ERR_clear_error();
        return "cannot use the TLS certificate " + certFile + " with the key " + keyFile;
    }
    // Partial writes let sendSome() report progress record by record. The other mode allows a
    // retry after -2 to pass the same bytes from a different address.
    SSL_CTX_set_mode(context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return context;
}

std::string addressText(const sockaddr_storage& address, int& port) {
    // Starts empty, so a failed conversion gives an empty text. A family other than AF_INET6 is
    // read as IPv4.
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    } else {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    }
    return text;
}

}  // namespace local
