#pragma once
// Syslog listeners: UDP, TCP (octet counting or newline framing, told apart per connection) and TLS
// (octet counted), each bound to one log unit. A reader thread per connection (and one for UDP)
// reads frames, turns each message into its record and adds it to the listener's batches; see
// RecordBatcher for how records reach the store and how a sender is pushed back.

#include <chrono>
#include <memory>
#include <string>

#include "expected/expected.h"
#include "local/core/failure.h"
#include "local/core/loopback.h"
#include "local/intake/record_batcher.h"

namespace local {

enum class SyslogTransport { Udp, Tcp, Tls };

// "udp", "tcp" or "tls".
std::string_view transportName(SyslogTransport transport);

// One listener as the command line gives it.
struct SyslogListen {
    SyslogTransport transport = SyslogTransport::Udp;
    std::string host;
    int port = 0;
    std::string unit;  // a unit's code, or its name where that name is unique
};

// Limits of what one listener takes from outside.
struct SyslogLimits {
    std::size_t maxMessageBytes = 64 * 1024;      // one frame or datagram
    std::size_t maxConnections = 256;             // open TCP or TLS connections of one listener
    // A connection that sends nothing this long is closed. Collectors keep a connection open while
    // they have nothing to send, and one may lose the message it sends into a connection closed
    // under it, so the default is long: it only frees the places of peers that went away.
    std::chrono::seconds idleTimeout{3600};
    // The kernel buffer a UDP listener asks for, so that a burst waits there while a batch is stored
    // (beyond net.core.rmem_max only when run as root).
    int udpBufferBytes = 32 * 1024 * 1024;
};

// The certificate a TLS listener shows, and the CAs a client's certificate must chain to (empty: no
// client certificate is asked for).
struct SyslogTlsFiles {
    std::string certFile, keyFile, clientCaFile;
};

class SyslogListener {
public:
    // Binds the socket (and loads the TLS files); error text naming the listener when it cannot.
    // `unitCode` is the resolved unit, `sink` stores a batch in it.
    static ravix::Expected<std::unique_ptr<SyslogListener>> open(const SyslogListen& listen, const SyslogLimits& limits,
                                                                 const SyslogTlsFiles& tls, std::string unitCode,
                                                                 RecordSink sink);
    ~SyslogListener();
    SyslogListener(const SyslogListener&) = delete;
    SyslogListener& operator=(const SyslogListener&) = delete;

    // Starts reading; stop() stops reading, closes the connections and stores what was read.
    void start();
    void stop();

    // "tcp://127.0.0.1:5514 -> unit-0123456789ab", with the port bound.
    std::string description() const;
    int port() const;
    IntakeCounts counts() const;
    // {"listener": "tcp://127.0.0.1:5514", "unitCode", and each count by name}, for a status reply.
    Json statusView() const;

    struct State;

private:
    explicit SyslogListener(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace local
