// UDP datagrams framed over one relay TCP stream, as the extended UDP
// commands carry them: a 20-byte header (payload length, the peer's IP in
// 16-byte form, the peer's port, all most significant byte first), then the
// payload.
#pragma once

#include <optional>

#include "lib/async_mutex.h"
#include "platform/relay/deadline.h"
#include "platform/relay/netstack.h"

namespace relay {

inline constexpr std::size_t udpFrameHeaderSize = 20;

// Writes one frame; the payload's length, or an error. A payload over 65535
// bytes (the range of the length field) is refused and nothing is written.
boost::asio::awaitable<lib::Result<std::size_t>> udpWriteTo(boost::asio::ip::tcp::socket& w,
                                                             std::span<const std::uint8_t> payload,
                                                             const boost::asio::ip::udp::endpoint& addr);

// Reads one frame; its payload lands at the start of the buffer. A buffer
// smaller than the header fails before reading; one smaller than the payload
// fails after the header ("short buffer").
boost::asio::awaitable<lib::Result<datagram>> udpReadFrom(boost::asio::ip::tcp::socket& r,
                                                          std::span<std::uint8_t> buffer);

const lib::Error& shortBufferError();

// A datagram endpoint over one framed stream. One read and one write may run
// at once; concurrent reads (and concurrent writes) wait for each other, so
// frames never interleave. Use it from one strand.
class UDPBindConn final : public timedPacketConn {
public:
    UDPBindConn(boost::asio::ip::tcp::socket stream, boost::asio::ip::udp::endpoint laddr,
                std::optional<boost::asio::ip::udp::endpoint> raddr);

    boost::asio::awaitable<lib::Result<datagram>> ReadFrom(std::span<std::uint8_t> buffer) override;
    boost::asio::awaitable<lib::Result<std::size_t>> WriteTo(std::span<const std::uint8_t> payload,
                                                             boost::asio::ip::udp::endpoint to) override;
    lib::Error Close() override;
    boost::asio::ip::udp::endpoint LocalAddr() const override { return laddr; }
    std::optional<boost::asio::ip::udp::endpoint> RemoteAddr() const override { return raddr; }

private:
    boost::asio::ip::tcp::socket Stream;
    boost::asio::ip::udp::endpoint laddr;
    std::optional<boost::asio::ip::udp::endpoint> raddr;
    lib::AsyncMutex rlock;
    lib::AsyncMutex wlock;
};

std::unique_ptr<UDPBindConn> NewUDPBindConn(boost::asio::ip::tcp::socket stream, boost::asio::ip::udp::endpoint laddr,
                                            std::optional<boost::asio::ip::udp::endpoint> raddr);

}  // namespace relay
