// UDP datagrams framed over one relay TCP stream, as the extended UDP
// commands carry them: a 20-byte header (payload length, the peer's IP in
// 16-byte form, the peer's port, all most significant byte first), then the
// payload.
#pragma once

#include <array>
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

// Reads the frames of one stream, keeping its place in the current frame
// across reads that do not finish it. A read cut off in the header (by a
// deadline) leaves the header's start for the next read to finish; one cut
// off in the payload, whose bytes are then lost to their caller, leaves the
// rest of the payload for the next read to skip. Payload bytes are never
// read as a header.
class udpFrameReader {
public:
    // Reads one frame; its payload lands at the start of the buffer. A
    // buffer smaller than the header fails before reading; one smaller than
    // the payload fails with "short buffer" once the frame is skipped.
    boost::asio::awaitable<lib::Result<datagram>> read(boost::asio::ip::tcp::socket& r, std::span<std::uint8_t> buffer);

private:
    boost::asio::awaitable<lib::Error> skipPayload(boost::asio::ip::tcp::socket& r, std::span<std::uint8_t> scratch);

    std::array<std::uint8_t, udpFrameHeaderSize> header_{};
    std::size_t headerRead_ = 0;
    // Payload bytes of the current frame that are still in the stream and
    // that no caller will get.
    std::size_t payloadLeft_ = 0;
};

// Reads one frame from a stream that is read only by whole frames, as
// udpFrameReader::read does.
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
    udpFrameReader reader;
    lib::AsyncMutex rlock;
    lib::AsyncMutex wlock;
};

std::unique_ptr<UDPBindConn> NewUDPBindConn(boost::asio::ip::tcp::socket stream, boost::asio::ip::udp::endpoint laddr,
                                            std::optional<boost::asio::ip::udp::endpoint> raddr);

}  // namespace relay
