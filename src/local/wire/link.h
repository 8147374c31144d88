#pragma once
// One client connection as bytes: its socket and, with TLS, its session. Nothing here knows what
// the bytes mean; reads and writes never wait.

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "expected/expected.h"

namespace local {

// What the descriptors of connections may use, counted as connections open and close.
struct DescriptorCount {
    std::atomic<std::size_t> open{0};
    std::size_t limit = 0;  // connections that may be open at once
};

// How far a TLS handshake has come.
enum class Handshake { Done, WantsRead, WantsWrite, Failed };

// One connection's socket and, with TLS, its session; closed and uncounted when destroyed.
struct Link {
    int fd = -1;
    SSL* ssl = nullptr;
    DescriptorCount* count = nullptr;

    // Takes the descriptor and counts it open.
    Link(int descriptor, DescriptorCount& counted) : fd(descriptor), count(&counted) { ++count->open; }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link();

    // Begins a TLS session on the socket as its server; false when none can be made.
    bool startTls(SSL_CTX* context);
    // Takes the next step of the TLS handshake.
    Handshake handshake();
    // Reads what is there without waiting: bytes read, 0 at the end, -1 on error, -2 when nothing is ready.
    ssize_t receive(char* buffer, std::size_t size);
    // Writes what the socket takes now: bytes written, -2 when it takes nothing yet (`wantsRead`
    // says whether TLS waits to read first), -1 when the connection fails.
    ssize_t sendSome(const char* data, std::size_t size, bool& wantsRead);
    // Sends what fits now and drops the rest; for a reply small enough to fit the socket's buffer.
    void sendBestEffort(std::string_view bytes);
    // Ends the sending side (TLS close notify first); the client reads to the end.
    void finish();
    // True when the client has reset the connection or it failed; a client that only closed its
    // sending side is still there.
    bool peerGone() const;
};

// A TLS server context, freed with the last owner.
using TlsContext = std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)>;

// The TLS context of a server with this certificate chain and key (PEM files): TLS 1.2 and later,
// authenticated encryption only; error text when the files cannot be used.
ravix::Expected<TlsContext> serverTlsContext(const std::string& certFile, const std::string& keyFile);

// The text of an address, and its port in `port`.
std::string addressText(const sockaddr_storage& address, int& port);

}  // namespace local
