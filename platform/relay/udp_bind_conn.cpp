#include "platform/relay/udp_bind_conn.h"

#include <array>

#include "platform/relay/stream.h"

namespace relay {
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::size_t maxPayload = 65535;

using header = std::array<std::uint8_t, udpFrameHeaderSize>;

header frameHeader(std::size_t length, const udp::endpoint& addr) {
    header h{};
    h[0] = static_cast<std::uint8_t>(length >> 8);
    h[1] = static_cast<std::uint8_t>(length & 0xFF);
    auto ip = addr.address();
    auto v6 = ip.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4()) : ip.to_v6();
    auto bytes = v6.to_bytes();
    std::copy(bytes.begin(), bytes.end(), h.begin() + 2);
    h[18] = static_cast<std::uint8_t>(addr.port() >> 8);
    h[19] = static_cast<std::uint8_t>(addr.port() & 0xFF);
    return h;
}

udp::endpoint framePeer(const header& h) {
    asio::ip::address_v6::bytes_type bytes;
    std::copy_n(h.begin() + 2, bytes.size(), bytes.begin());
    asio::ip::address_v6 v6(bytes);
    auto port = static_cast<std::uint16_t>(h[18] << 8 | h[19]);
    if (v6.is_v4_mapped()) return {asio::ip::make_address_v4(asio::ip::v4_mapped, v6), port};
    return {v6, port};
}

}  // namespace

const lib::Error& shortBufferError() {
    static const lib::Error err = lib::newError("short buffer");
    return err;
}

asio::awaitable<lib::Result<std::size_t>> udpWriteTo(asio::ip::tcp::socket& w, std::span<const std::uint8_t> payload,
                                                     const udp::endpoint& addr) {
    if (payload.size() > maxPayload)
        co_return lib::fail(datagramTooLong(payload.size()));
    auto h = frameHeader(payload.size(), addr);
    // Both parts go out in one gather write: a frame is never split by
    // another writer's frame, and costs one system call.
    std::array<asio::const_buffer, 2> parts{asio::buffer(h), asio::buffer(payload.data(), payload.size())};
    if (auto err = co_await writeAll(w, parts)) co_return lib::fail(err);
    co_return payload.size();
}

asio::awaitable<lib::Result<datagram>> udpReadFrom(asio::ip::tcp::socket& r, std::span<std::uint8_t> buffer) {
    if (buffer.size() < udpFrameHeaderSize) co_return lib::fail(shortBufferError());
    header h{};
    if (auto err = co_await readFull(r, asio::buffer(h))) co_return lib::fail(err);
    std::size_t length = static_cast<std::size_t>(h[0] << 8 | h[1]);
    if (buffer.size() < length) co_return lib::fail(shortBufferError());
    auto from = framePeer(h);
    if (auto err = co_await readFull(r, asio::buffer(buffer.data(), length))) co_return lib::fail(err);
    co_return datagram{length, from};
}

UDPBindConn::UDPBindConn(asio::ip::tcp::socket stream, udp::endpoint laddr, std::optional<udp::endpoint> raddr)
    : timedPacketConn(stream.get_executor()),
      Stream(std::move(stream)),
      laddr(std::move(laddr)),
      raddr(std::move(raddr)) {}

asio::awaitable<lib::Result<datagram>> UDPBindConn::ReadFrom(std::span<std::uint8_t> buffer) {
    auto guard = co_await rlock.lock();
    co_return co_await underDeadline(readDeadline, udpReadFrom(Stream, buffer));
}

asio::awaitable<lib::Result<std::size_t>> UDPBindConn::WriteTo(std::span<const std::uint8_t> payload,
                                                               udp::endpoint to) {
    auto guard = co_await wlock.lock();
    co_return co_await underDeadline(writeDeadline, udpWriteTo(Stream, payload, to));
}

lib::Error UDPBindConn::Close() {
    boost::system::error_code ec;
    Stream.close(ec);
    return ec ? lib::systemError(ec) : nullptr;
}

std::unique_ptr<UDPBindConn> NewUDPBindConn(asio::ip::tcp::socket stream, udp::endpoint laddr,
                                            std::optional<udp::endpoint> raddr) {
    return std::make_unique<UDPBindConn>(std::move(stream), std::move(laddr), std::move(raddr));
}

}  // namespace relay
