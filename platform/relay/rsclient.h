// The relay client: dials through the SOCKS5 relay that the platform's
// portal names for one client device.
#pragma once

#include <chrono>
#include <functional>

#include "lib/async_mutex.h"
#include "platform/relay/address.h"
#include "platform/relay/netstack.h"
#include "platform/relay/socks.h"

namespace relay {

// Produces the relay URL ("socks5://host:port"). It takes the context of the
// dial that needs it, so that an ended dial does not wait for the portal.
using AddrFactor = std::function<boost::asio::awaitable<lib::Result<std::string>>(lib::Context)>;

// The handshake of one relay connection may take this long at most.
inline constexpr std::chrono::seconds handshakeTimeout{60};

// The relay connection after an accepted request, and the address the relay bound for it.
struct relayConn {
    boost::asio::ip::tcp::socket conn;
    Address bound;
};

class rsclient final : public Netstack, public std::enable_shared_from_this<rsclient> {
public:
    rsclient(std::shared_ptr<Netstack> local, AddrFactor addrFn) : local(std::move(local)), addrFn(std::move(addrFn)) {}

    boost::asio::awaitable<lib::Result<Conn>> DialContext(lib::Context ctx, std::string network,
                                                          std::string address) override;
    boost::asio::awaitable<lib::Result<std::unique_ptr<PacketConn>>> DialPacket(lib::Context ctx,
                                                                                std::string network,
                                                                                std::string address) override;
    // The listener keeps the rsclient alive: it must be owned by a shared_ptr.
    boost::asio::awaitable<lib::Result<std::unique_ptr<Listener>>> Listen(lib::Context ctx, std::string network,
                                                                          std::string address) override;
    boost::asio::awaitable<lib::Result<std::unique_ptr<PacketConn>>> ListenPacket(lib::Context ctx,
                                                                                  std::string network,
                                                                                  std::string address) override;

    // The relay endpoint ("host:port"): the cached one when allowed and
    // known, else a new lookup, which replaces the cache when it succeeds.
    // Lookups run one at a time; the lock is held across the portal call.
    boost::asio::awaitable<lib::Result<std::string>> getProxyAddress(lib::Context ctx, bool useCache);

    // Connects to the relay, asks it for `cmd` to `target` ("host:port") and
    // returns the connection once the relay has accepted.
    boost::asio::awaitable<lib::Result<relayConn>> dial(lib::Context ctx, SocksCmd cmd, std::string target);

private:
    boost::asio::awaitable<lib::Result<std::unique_ptr<PacketConn>>> associate(lib::Context ctx, std::string address);
    boost::asio::awaitable<lib::Result<boost::asio::ip::tcp::socket>> dialRelay(lib::Context x,
                                                                               const std::string& endpoint);

    std::shared_ptr<Netstack> local;
    AddrFactor addrFn;
    lib::AsyncMutex addrLock;
    std::string cachedAddr;  // guarded by addrLock
};

// Ends a context when the procedure that made it returns.
struct cancelOnExit {
    const lib::Context& ctx;
    ~cancelOnExit() { ctx.cancel(); }
};

// The first address of "host:port" that suits the network ("tcp4" only
// IPv4, ...), through the host's resolver unless the host is an IP literal.
boost::asio::awaitable<lib::Result<boost::asio::ip::tcp::endpoint>> resolveTCPAddr(std::string network,
                                                                                   std::string address);
boost::asio::awaitable<lib::Result<boost::asio::ip::udp::endpoint>> resolveUDPAddr(std::string network,
                                                                                   std::string address);

// The relay endpoint of a relay URL: its host and port as written, after
// the user information's last "@", for the schemes "socks5" and "socks5h" in
// any case. An error names the URL with its password hidden.
lib::Result<std::string> relayEndpoint(const std::string& url);

// The SOCKS5 handshake on a fresh relay connection, bounded by x: the end of
// x closes the connection, so that the handshake fails at once with "i/o
// timeout" wherever it is; once the handshake has finished, x no longer
// touches the connection.
boost::asio::awaitable<lib::Result<Address>> handshake(lib::Context x, boost::asio::ip::tcp::socket& s, SocksCmd cmd,
                                                       const std::string& target);

// The steps of the handshake.
boost::asio::awaitable<lib::Error> connectAuth(boost::asio::ip::tcp::socket& s);
boost::asio::awaitable<lib::Error> connectCommand(boost::asio::ip::tcp::socket& s, SocksCmd cmd,
                                                  const std::string& target);
boost::asio::awaitable<lib::Result<Address>> readReply(boost::asio::ip::tcp::socket& s);

// A Netstack into the network of the client device with this peer ID. It
// contacts nothing until its first dial.
std::shared_ptr<Netstack> GetNetstack(const std::string& clientID);

}  // namespace relay
