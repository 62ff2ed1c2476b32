// A dialler that reaches the network of one client device, and the values
// its operations return. Everything an operation returns belongs to the
// caller, who closes it; a Netstack itself holds no open connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "lib/context.h"
#include "lib/error.h"

namespace relay {

// An address value: its network name ("tcp", "socks5", a custom network) and its text form.
struct NetAddr {
    std::string network;
    std::string text;

    const std::string& Network() const { return network; }
    const std::string& String() const { return text; }
    bool operator==(const NetAddr&) const = default;
};

NetAddr tcpAddr(const boost::asio::ip::tcp::endpoint& endpoint);

// A connected byte stream. `socket` carries the bytes both ways and is what
// an HTTP or TLS client builds on; it has no deadline of its own (the caller
// sets the limits it wants). The addresses are what the stream reports as its
// ends: those of the socket, unless set otherwise (a `customConn`).
struct Conn {
    boost::asio::ip::tcp::socket socket;
    std::optional<NetAddr> local;
    std::optional<NetAddr> remote;

    NetAddr LocalAddr() const;
    NetAddr RemoteAddr() const;
};

// A stream for a custom network: the relay connection `Conn`, reporting `r`
// as its remote address and `l` as its local one.
Conn customConn(boost::asio::ip::tcp::socket Conn, NetAddr r, NetAddr l);

// Accepts byte streams.
class Listener {
public:
    virtual ~Listener() = default;
    virtual boost::asio::awaitable<lib::Result<Conn>> Accept() = 0;
    virtual lib::Error Close() = 0;
    virtual NetAddr Addr() const = 0;
};

// One received datagram: its length and its sender.
struct datagram {
    std::size_t n = 0;
    boost::asio::ip::udp::endpoint from;
};

// Sends and receives UDP datagrams. A deadline (none when absent) fails the
// operations of its direction with "i/o timeout" once it has passed,
// including one already waiting when the deadline is set.
class PacketConn {
public:
    using clock = std::chrono::steady_clock;
    virtual ~PacketConn() = default;
    virtual boost::asio::awaitable<lib::Result<datagram>> ReadFrom(std::span<std::uint8_t> buffer) = 0;
    virtual boost::asio::awaitable<lib::Result<std::size_t>> WriteTo(std::span<const std::uint8_t> payload,
                                                                     boost::asio::ip::udp::endpoint to) = 0;
    // Receives from the fixed peer only. Unless an endpoint must drop other
    // senders itself, this is ReadFrom without the sender.
    virtual boost::asio::awaitable<lib::Result<std::size_t>> Read(std::span<std::uint8_t> buffer);
    // WriteTo the fixed peer; without one it fails and sends nothing.
    boost::asio::awaitable<lib::Result<std::size_t>> Write(std::span<const std::uint8_t> payload);
    virtual lib::Error Close() = 0;
    virtual boost::asio::ip::udp::endpoint LocalAddr() const = 0;
    // The fixed peer, if there is one.
    virtual std::optional<boost::asio::ip::udp::endpoint> RemoteAddr() const = 0;
    virtual void SetDeadline(std::optional<clock::time_point> t) = 0;
    virtual void SetReadDeadline(std::optional<clock::time_point> t) = 0;
    virtual void SetWriteDeadline(std::optional<clock::time_point> t) = 0;
};

// Network names are compared exactly: "TCP" is not "tcp".
class Netstack {
public:
    virtual ~Netstack() = default;

    // A connected stream to `address` ("host:port") over `network`. The
    // context bounds the dial and the handshake only, never the stream after.
    virtual boost::asio::awaitable<lib::Result<Conn>> DialContext(lib::Context ctx, std::string network,
                                                                  std::string address) = 0;
    // A datagram endpoint with the fixed peer `address`, for the datagram
    // networks that DialContext cannot return as a stream ("udp", "udp4",
    // "udp6", and "associate" where a relay offers it). The context bounds
    // the dial and the handshake only.
    virtual boost::asio::awaitable<lib::Result<std::unique_ptr<PacketConn>>> DialPacket(lib::Context ctx,
                                                                                        std::string network,
                                                                                        std::string address);
    virtual boost::asio::awaitable<lib::Result<std::unique_ptr<Listener>>> Listen(lib::Context ctx, std::string network,
                                                                                  std::string address) = 0;
    virtual boost::asio::awaitable<lib::Result<std::unique_ptr<PacketConn>>> ListenPacket(lib::Context ctx,
                                                                                          std::string network,
                                                                                          std::string address) = 0;
};

// "unsupported network %q".
lib::Error unsupportedNetwork(const std::string& network);

// "datagram of N bytes is too long": more than an endpoint can carry in one.
lib::Error datagramTooLong(std::size_t size);

// The host's own network stack: plain TCP dialling with no settings of its
// own. Relay clients reach their relays through it, never a target.
std::shared_ptr<Netstack> hostNetstack();

}  // namespace relay
