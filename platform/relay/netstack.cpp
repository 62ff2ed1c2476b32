/*
 * Holds the behaviour that the dialler's values share: the text of a TCP endpoint, the ends a
 * stream reports, and the datagram defaults that implementations inherit. A Conn answers with the
 * addresses set on it and turns to its socket only without them. PacketConn builds Read and Write
 * on the virtual ReadFrom, WriteTo and RemoteAddr.
 */
#include "platform/relay/netstack.h"

#include <fmt/format.h>

#include "lib/text.h"
#include "platform/relay/address.h"

namespace relay {

NetAddr tcpAddr(const boost::asio::ip::tcp::endpoint& endpoint) {
    auto ip = endpoint.address();
    // An IPv4 peer on a dual-stack socket appears as a mapped IPv6 address. Unwrapping it gives
    // one peer one text, which matters because NetAddr compares by text.
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
        ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    return {"tcp", joinHostPort(ip.to_string(), endpoint.port())};
}

NetAddr Conn::LocalAddr() const {
    if (local) return *local;
    boost::system::error_code ec;
    auto endpoint = socket.local_endpoint(ec);
    // A socket that is closed has no endpoint; the error code form gives an empty text instead of
    // throwing.
    return ec ? NetAddr{"tcp", ""} : tcpAddr(endpoint);
}

NetAddr Conn::RemoteAddr() const {
    if (remote) return *remote;
    boost::system::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    return ec ? NetAddr{"tcp", ""} : tcpAddr(endpoint);
}

Conn customConn(boost::asio::ip::tcp::socket Conn, NetAddr r, NetAddr l) {
    // Conn's fields run socket, local, remote, the reverse of the r, l parameter order.
    return {std::move(Conn), std::move(l), std::move(r)};
}

boost::asio::awaitable<lib::Result<std::unique_ptr<PacketConn>>> Netstack::DialPacket(lib::Context,
                                                                                     std::string network,
                                                                                     std::string address) {
    co_return lib::fail(lib::wrapError("dial " + network + " " + address, unsupportedNetwork(network)));
}

boost::asio::awaitable<lib::Result<std::size_t>> PacketConn::Read(std::span<std::uint8_t> buffer) {
    auto got = co_await ReadFrom(buffer);
    if (!got) co_return lib::fail(got.error());
    co_return got->n;
}

boost::asio::awaitable<lib::Result<std::size_t>> PacketConn::Write(std::span<const std::uint8_t> payload) {
    auto peer = RemoteAddr();
    if (!peer) co_return lib::fail(lib::newError("write to a datagram endpoint without a fixed peer"));
    co_return co_await WriteTo(payload, *peer);
}

lib::Error datagramTooLong(std::size_t size) {
    return lib::newError(fmt::format("datagram of {} bytes is too long", size));
}

lib::Error unsupportedNetwork(const std::string& network) {
    return lib::newError("unsupported network " + lib::quote(network));
}

}  // namespace relay
