#include "platform/relay/netstack.h"

#include "lib/net_address.h"
#include "lib/text.h"
#include "platform/relay/address.h"

namespace relay {

NetAddr tcpAddr(const boost::asio::ip::tcp::endpoint& endpoint) {
    auto ip = endpoint.address();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
        ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    return {"tcp", lib::joinHostPort(ip.to_string(), std::to_string(endpoint.port()))};
}

NetAddr Conn::LocalAddr() const {
    if (local) return *local;
    boost::system::error_code ec;
    auto endpoint = socket.local_endpoint(ec);
    return ec ? NetAddr{"tcp", ""} : tcpAddr(endpoint);
}

NetAddr Conn::RemoteAddr() const {
    if (remote) return *remote;
    boost::system::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    return ec ? NetAddr{"tcp", ""} : tcpAddr(endpoint);
}

Conn customConn(boost::asio::ip::tcp::socket Conn, NetAddr r, NetAddr l) {
    return {std::move(Conn), std::move(l), std::move(r)};
}

boost::asio::awaitable<lib::Result<std::unique_ptr<PacketConn>>> Netstack::DialPacket(lib::Context,
                                                                                     std::string network,
                                                                                     std::string address) {
    co_return lib::fail(lib::wrapError("dial " + network + " " + address, unsupportedNetwork(network)));
}

lib::Error unsupportedNetwork(const std::string& network) {
    return lib::newError("unsupported network " + lib::quote(network));
}

}  // namespace relay
