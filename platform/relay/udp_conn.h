// The endpoint of a standard UDP association through the relay: datagrams go
// to the relay's UDP endpoint behind a header naming their target, and come
// back behind one naming their source. The association lasts while the relay
// keeps its control connection open.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <vector>

#include "platform/relay/address.h"
#include "platform/relay/netstack.h"

namespace relay {

// The largest UDP payload over IPv4.
inline constexpr std::size_t maxUDPPayload = 65507;

// One read and one write may run at once, but not two reads or two writes.
class UDPConn final : public PacketConn {
public:
    // The local socket and the control connection, shared with the task that
    // watches the control connection.
    struct association {
        std::unique_ptr<PacketConn> packets;
        boost::asio::ip::tcp::socket control;
    };

    UDPConn(std::shared_ptr<association> shared, boost::asio::ip::udp::endpoint proxyAddress,
            boost::asio::ip::udp::endpoint defaultTarget);
    ~UDPConn() override;

    // A datagram from another source than the relay, or too short for the
    // header, fails with "bad header".
    boost::asio::awaitable<lib::Result<datagram>> ReadFrom(std::span<std::uint8_t> buffer) override;
    // Drops datagrams from other sources than the default target.
    boost::asio::awaitable<lib::Result<std::size_t>> Read(std::span<std::uint8_t> buffer) override;
    boost::asio::awaitable<lib::Result<std::size_t>> WriteTo(std::span<const std::uint8_t> payload,
                                                             boost::asio::ip::udp::endpoint to) override;
    // Closes the local socket and the control connection, which ends the association.
    lib::Error Close() override;
    boost::asio::ip::udp::endpoint LocalAddr() const override { return shared->packets->LocalAddr(); }
    std::optional<boost::asio::ip::udp::endpoint> RemoteAddr() const override { return defaultTarget; }
    void SetDeadline(std::optional<clock::time_point> t) override { shared->packets->SetDeadline(t); }
    void SetReadDeadline(std::optional<clock::time_point> t) override { shared->packets->SetReadDeadline(t); }
    void SetWriteDeadline(std::optional<clock::time_point> t) override { shared->packets->SetWriteDeadline(t); }

private:
    struct received {
        std::size_t n;
        Address from;
    };
    boost::asio::awaitable<lib::Result<received>> receive(std::span<std::uint8_t> buffer);

    std::shared_ptr<association> shared;
    boost::asio::ip::udp::endpoint proxyAddress;
    boost::asio::ip::udp::endpoint defaultTarget;
    std::vector<std::uint8_t> bufRead;
    std::vector<std::uint8_t> bufWrite;
};

// The UDPConn of an association, and the task that closes its local socket
// once the relay closes the control connection.
std::unique_ptr<UDPConn> NewUDPConn(std::unique_ptr<PacketConn> packets, boost::asio::ip::tcp::socket control,
                                    boost::asio::ip::udp::endpoint proxyAddress,
                                    boost::asio::ip::udp::endpoint defaultTarget);

// "bad header".
const lib::Error& badHeaderError();

}  // namespace relay
