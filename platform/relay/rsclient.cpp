#include "platform/relay/rsclient.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "lib/http/context_watch.h"
#include "lib/http/io.h"
#include "lib/text.h"
#include "platform/relay/portal.h"
#include "platform/relay/listener.h"
#include "platform/relay/stream.h"
#include "platform/relay/udp_bind_conn.h"
#include "platform/relay/udp_conn.h"

namespace relay {
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

bool isStreamNetwork(const std::string& n) { return n == "tcp" || n == "tcp4" || n == "tcp6"; }
bool isDatagramNetwork(const std::string& n) { return n == "udp" || n == "udp4" || n == "udp6"; }

// The first resolved address that suits the network's family.
template <class Protocol>
asio::awaitable<lib::Result<typename Protocol::endpoint>> resolveAddr(std::string network, std::string address) {
    auto split = SplitHostPort(address);
    if (!split) co_return lib::fail(split.error());
    auto fits = [&](const asio::ip::address& ip) {
        // The last character of the network name selects the family: "tcp4" keeps IPv4 only,
        // "udp6" IPv6 only, and "tcp" takes either.
        if (network.ends_with('4')) return ip.is_v4();
        if (network.ends_with('6')) return ip.is_v6();
        return true;
    };
    // An empty host needs no lookup: ":8080" becomes the IPv4 wildcard address with port 8080.
    if (split->first.empty()) co_return typename Protocol::endpoint(asio::ip::address_v4::any(), split->second);
    // A literal address of the wrong family fails here rather than going to the resolver as if it
    // were a name.
    if (auto ip = parseIPLiteral(split->first)) {
        if (!fits(*ip)) co_return lib::fail(lib::newError("address " + split->first + ": no suitable address"));
        co_return typename Protocol::endpoint(*ip, split->second);
    }
    typename Protocol::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(split->first, std::to_string(split->second),
                                                         Protocol::resolver::numeric_service, lib::http::useTuple);
    if (ec) co_return lib::fail(lib::wrapError("lookup " + split->first, lib::systemError(ec)));
    for (const auto& entry : results)
        if (fits(entry.endpoint().address())) co_return entry.endpoint();
    co_return lib::fail(lib::newError("address " + split->first + ": no suitable address"));
}

// A refusal or a broken answer of the relay, with the exchange it ended, as
// other network errors read: "socks connect tcp RELAY->TARGET: cause".
lib::Error handshakeError(const tcp::socket& s, SocksCmd cmd, const std::string& target, lib::Error cause) {
    // With an error code, a socket that has already lost its peer yields a default endpoint
    // instead of throwing, so the original cause still gets reported.
    boost::system::error_code ec;
    auto relay = s.remote_endpoint(ec);
    return lib::wrapError(fmt::format("{} tcp {}->{}", String(cmd), tcpAddr(relay).text, target), std::move(cause));
}

asio::awaitable<lib::Result<Address>> handshakeSteps(tcp::socket& s, SocksCmd cmd, const std::string& target) {
    // A cut-off handshake reports its failure as a value, never by throwing.
    co_await asio::this_coro::throw_if_cancelled(false);
    if (auto err = co_await connectAuth(s)) co_return lib::fail(handshakeError(s, cmd, target, err));
    // A target text that cannot be sent is the caller's error, not the relay's.
    if (auto err = co_await connectCommand(s, cmd, target)) co_return lib::fail(err);
    auto bound = co_await readReply(s);
    if (!bound) co_return lib::fail(handshakeError(s, cmd, target, bound.error()));
    co_return bound;
}

// The handshake's failure once x has ended, named by the connection's ends.
lib::Error handshakeTimeoutError(const std::string& ends, const lib::Context& x) {
    return lib::wrapError("read tcp " + ends, timeoutError(x.err()));
}

std::string connectionEnds(const tcp::socket& s) {
    boost::system::error_code ec;
    auto local = s.local_endpoint(ec);
    auto remote = s.remote_endpoint(ec);
    return fmt::format("{}->{}", tcpAddr(local).text, tcpAddr(remote).text);
}

// Where the user information of a URL's authority ends: at its last "@",
// for a password may hold one that its writer did not encode.
std::optional<std::pair<std::size_t, std::size_t>> userinfoSpan(std::string_view url) {
    auto start = url.find("://");
    if (start == std::string_view::npos) return std::nullopt;
    start += 3;
    auto end = std::min(url.find_first_of("/?#", start), url.size());
    auto at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    return std::pair(start, start + at);
}

// The URL as its parser reads it: an "@" inside the user information
// encoded, so that the host is the one after the last "@".
std::string withUserinfoEncoded(std::string url) {
    auto span = userinfoSpan(url);
    if (!span) return url;
    std::string userinfo = url.substr(span->first, span->second - span->first);
    for (auto at = userinfo.find('@'); at != std::string::npos; at = userinfo.find('@', at + 3)) {
        userinfo.replace(at, 1, "%40");
    }
    return url.replace(span->first, span->second - span->first, userinfo);
}

// The URL for an error text: a password in it reads "xxxxx".
std::string redacted(std::string url) {
    auto span = userinfoSpan(url);
    if (!span) return url;
    auto colon = url.find(':', span->first);
    if (colon >= span->second) return url;
    return url.replace(colon + 1, span->second - colon - 1, "xxxxx");
}

}  // namespace

lib::Result<std::string> relayEndpoint(const std::string& url) {
    std::string readable = withUserinfoEncoded(url);
    auto parsed = boost::urls::parse_uri_reference(readable);
    if (!parsed) {
        return lib::fail(lib::wrapError("parse " + lib::quote(redacted(url)), lib::newError(parsed.error().message())));
    }
    auto scheme = lib::toLowerASCII(parsed->scheme());
    if (scheme != "socks5" && scheme != "socks5h") return lib::fail(lib::newError("unsupported protocol '" + scheme + "'"));
    return std::string(parsed->encoded_host_and_port());
}

asio::awaitable<lib::Result<std::string>> rsclient::getProxyAddress(lib::Context ctx, bool useCache) {
    // The lock is held across the lookup. Dials that start together on an empty cache therefore
    // wait for the first one and then read its answer, instead of each asking the portal.
    auto guard = co_await addrLock.lock();
    if (useCache && !cachedAddr.empty()) co_return cachedAddr;
    auto url = co_await addrFn(std::move(ctx));
    if (!url) co_return lib::fail(url.error());
    auto endpoint = relayEndpoint(*url);
    if (!endpoint) co_return lib::fail(endpoint.error());
    // Stored only after the URL has parsed, so a failed refresh leaves the previous endpoint in
    // place.
    cachedAddr = *endpoint;
    co_return std::move(*endpoint);
}

asio::awaitable<lib::Result<tcp::socket>> rsclient::dialRelay(lib::Context x, const std::string& endpoint) {
    auto conn = co_await local->DialContext(std::move(x), "tcp", endpoint);
    if (!conn) co_return lib::fail(conn.error());
    co_return std::move(conn->socket);
}

asio::awaitable<lib::Result<relayConn>> rsclient::dial(lib::Context ctx, SocksCmd cmd, std::string target) {
    // The lookup waits for the portal outside the handshake's time limit.
    auto endpoint = co_await getProxyAddress(ctx, true);
    if (!endpoint) co_return lib::fail(endpoint.error());
    // One time limit covers the connection, the second lookup, the retry and the handshake
    // together; the retry gets only what the first attempt left over.
    auto x = ctx.withTimeout(handshakeTimeout);
    cancelOnExit end{x};
    auto s = co_await dialRelay(x, *endpoint);
    if (!s) {
        // The relay may have moved: ask once more, and try a new endpoint once.
        auto refreshed = co_await getProxyAddress(x, false);
        // Dialling the same endpoint again would gain nothing. The error returned is that of the
        // first dial, even when it was the lookup that failed, because that is what stopped the
        // caller. A new endpoint is in the cache by now, so later dials start from it.
        if (!refreshed || *refreshed == *endpoint) co_return lib::fail(s.error());
        s = co_await dialRelay(x, *refreshed);
        if (!s) co_return lib::fail(s.error());
    }
    auto bound = co_await handshake(x, *s, cmd, target);
    if (!bound) co_return lib::fail(bound.error());  // s closes as it goes
    co_return relayConn{std::move(*s), std::move(*bound)};
}

asio::awaitable<lib::Result<Address>> handshake(lib::Context x, tcp::socket& s, SocksCmd cmd,
                                                const std::string& target) {
    // Named now: once the watch has closed s, its ends are gone.
    const std::string ends = connectionEnds(s);
    // An x that has already ended is answered before anything is sent to the relay.
    if (x.done()) co_return lib::fail(handshakeTimeoutError(ends, x));
    // The end of x closes s. A cancellation would reach only the operation
    // waiting at that moment, and x may end between two steps; a closed
    // socket fails the step under way and every step after it.
    bool ended = false;
    lib::http::contextWatch watch;
    // The callback holds s and ended by reference, so the watch must be stopped before this
    // function returns and the caller moves the socket on.
    watch.start(s.get_executor(), x, [&s, &ended] {
        ended = true;
        boost::system::error_code ignored;
        s.close(ignored);
    });
    auto bound = co_await handshakeSteps(s, cmd, target);
    // From here on x no longer touches s.
    watch.stop();
    // Checked before bound: closing s makes the current step fail with a plain socket error, which
    // would hide the timeout. It also catches a handshake that finished just as x ended, whose
    // socket is closed and of no use.
    if (ended) co_return lib::fail(handshakeTimeoutError(ends, x));
    co_return bound;
}

asio::awaitable<lib::Error> connectAuth(tcp::socket& s) {
    // The greeting offers exactly one method: version, a count of 1, then no authentication, on
    // the wire 05 01 00.
    const std::array<std::uint8_t, 3> greeting{socksVersion, 1, static_cast<std::uint8_t>(AuthMethod::NoAuth)};
    if (auto err = co_await writeAll(s, asio::buffer(greeting))) co_return err;
    std::array<std::uint8_t, 2> answer{};
    if (auto err = co_await readFull(s, asio::buffer(answer))) co_return err;
    if (answer[0] != socksVersion) co_return lib::newError(fmt::format("unexpected protocol version {}", answer[0]));
    // The relay's explicit refusal is told apart from the choice of a method that was never
    // offered. Neither can continue, as no credentials exchange is implemented here.
    if (answer[1] == static_cast<std::uint8_t>(AuthMethod::NoAcceptable))
        co_return lib::newError(fmt::format("no acceptable authentication methods {}", answer[1]));
    if (answer[1] != static_cast<std::uint8_t>(AuthMethod::NoAuth))
        co_return lib::newError(fmt::format("authentication method not supported {}", answer[1]));
    co_return nullptr;
}

asio::awaitable<lib::Error> connectCommand(tcp::socket& s, SocksCmd cmd, const std::string& target) {
    // Version, command and a reserved zero, so a CONNECT begins 05 01 00; the encoded target is
    // appended to it.
    std::string request{static_cast<char>(socksVersion), static_cast<char>(cmd), 0};
    // The whole request is built before the first write, so a target that cannot be encoded puts
    // no partial command on the wire.
    if (auto err = WriteAddrWithStr(request, target)) co_return err;
    co_return co_await writeAll(s, asio::buffer(request));
}

// Used by the handshake for the first reply and by clistener::Accept for the second one of a BIND.
// It must not consume bytes beyond the reply, since what follows on the socket is that second
// reply or the stream's own data.
asio::awaitable<lib::Result<Address>> readReply(tcp::socket& s) {
    std::array<std::uint8_t, 3> head{};
    if (auto err = co_await readFull(s, asio::buffer(head))) co_return lib::fail(err);
    if (head[0] != socksVersion) co_return lib::fail(lib::newError(fmt::format("unexpected protocol version {}", head[0])));
    // The address after a failure code is left unread, so the connection cannot be used for
    // another exchange; dial drops it.
    if (head[1] != static_cast<std::uint8_t>(SocksReply::Succeeded))
        co_return lib::fail(lib::newError("unknown error " + String(static_cast<SocksReply>(head[1]))));
    Address bound;
    if (auto err = co_await bound.decode(s)) co_return lib::fail(err);
    co_return bound;
}

asio::awaitable<lib::Result<Conn>> rsclient::DialContext(lib::Context ctx, std::string network, std::string address) {
    if (isStreamNetwork(network)) {
        auto relayed = co_await dial(std::move(ctx), SocksCmd::Connect, std::move(address));
        if (!relayed) co_return lib::fail(relayed.error());
        // The stream reports the ends of the socket to the relay, not the target's.
        co_return Conn{std::move(relayed->conn), std::nullopt, std::nullopt};
    }
    // These names must be turned away before the custom branch, which would otherwise take "udp"
    // for the name of a custom network.
    if (isDatagramNetwork(network) || network == "associate")
        co_return lib::fail(lib::wrapError("dial " + network + " " + address,
                                           lib::newError("datagram networks are dialled with DialPacket")));
    // A custom network has no host and port of its own. Network and address are folded into one
    // domain name, and port 0 only fills the field the request requires.
    auto custom = NewCustomAddress(network, address);
    auto relayed = co_await dial(std::move(ctx), SocksCmd::Connect, custom.fqdn + ":0");
    if (!relayed) co_return lib::fail(relayed.error());
    // The caller sees the names it asked for as the remote end, and the address the relay bound as
    // the local one.
    co_return customConn(std::move(relayed->conn), NetAddr{std::move(network), std::move(address)},
                         NetAddr{relayed->bound.Network(), relayed->bound.String()});
}

asio::awaitable<lib::Result<tcp::endpoint>> resolveTCPAddr(std::string network, std::string address) {
    co_return co_await resolveAddr<tcp>(std::move(network), std::move(address));
}

asio::awaitable<lib::Result<udp::endpoint>> resolveUDPAddr(std::string network, std::string address) {
    co_return co_await resolveAddr<udp>(std::move(network), std::move(address));
}

asio::awaitable<lib::Result<std::unique_ptr<PacketConn>>> rsclient::DialPacket(lib::Context ctx, std::string network,
                                                                               std::string address) {
    if (network == "associate") co_return co_await associate(std::move(ctx), std::move(address));
    if (!isDatagramNetwork(network))
        co_return co_await Netstack::DialPacket(std::move(ctx), std::move(network), std::move(address));
    // Resolved here only to give the returned endpoint a fixed peer. A name that does not resolve,
    // or has no address of the network's family, fails before the relay is contacted.
    auto op = resolveUDPAddr(network, address);
    auto peer = co_await std::move(op);
    if (!peer) co_return lib::fail(peer.error());
    // The relay resolves the name itself: it is sent as given.
    auto relayed = co_await dial(std::move(ctx), SocksCmd::ExtConnectUDP, std::move(address));
    if (!relayed) co_return lib::fail(relayed.error());
    co_return NewUDPBindConn(std::move(relayed->conn), relayed->bound.ToUDPAddr(), *peer);
}

asio::awaitable<lib::Result<std::unique_ptr<PacketConn>>> rsclient::associate(lib::Context ctx, std::string address) {
    // Split first, so a malformed target costs no relay connection.
    auto target = SplitHostPort(address);
    if (!target) co_return lib::fail(target.error());
    // The datagrams' own source is not known yet: the request names none.
    auto request = dial(std::move(ctx), SocksCmd::Associate, "0.0.0.0:0");
    auto relayed = co_await std::move(request);
    if (!relayed) co_return lib::fail(relayed.error());
    // The datagrams go straight to the relay's UDP endpoint, so its answer has to carry an IP
    // address; a domain name is an error here.
    auto relayIP = relayed->bound.IP();
    if (!relayIP)
        co_return lib::fail(lib::newError("the relay named its UDP endpoint " + lib::quote(relayed->bound.String()) +
                                          ", not an IP address"));
    auto op = local->ListenPacket({}, "udp", ":0");
    auto packets = co_await std::move(op);
    if (!packets) co_return lib::fail(packets.error());
    udp::endpoint proxy(*relayIP, relayed->bound.Port());
    // A host that is not an IP literal is not looked up: "name:53" becomes the IPv4 wildcard
    // address with port 53.
    udp::endpoint defaultTarget(parseIPLiteral(target->first).value_or(asio::ip::address_v4::any()), target->second);
    // The TCP connection goes along with the packet socket, because a SOCKS5 association ends when
    // the connection that requested it closes.
    co_return NewUDPConn(std::move(*packets), std::move(relayed->conn), proxy, defaultTarget);
}

asio::awaitable<lib::Result<std::unique_ptr<Listener>>> rsclient::Listen(lib::Context ctx, std::string network,
                                                                         std::string address) {
    if (isDatagramNetwork(network) || network == "unix") co_return lib::fail(unsupportedNetwork(network));
    // The listener dials again for later Accepts, so it must share ownership of this client. An
    // rsclient that no shared_ptr owns has nothing to share, and is refused.
    auto self = weak_from_this().lock();
    if (!self) co_return lib::fail(lib::newError("listen " + network + ": the relay client is not shared"));
    co_return co_await newListener(std::move(self), std::move(ctx), std::move(network), std::move(address));
}

asio::awaitable<lib::Result<std::unique_ptr<PacketConn>>> rsclient::ListenPacket(lib::Context ctx, std::string network,
                                                                                 std::string address) {
    if (!isDatagramNetwork(network)) co_return lib::fail(unsupportedNetwork(network));
    auto relayed = co_await dial(std::move(ctx), SocksCmd::ExtBindUDP, std::move(address));
    if (!relayed) co_return lib::fail(relayed.error());
    // No fixed peer: datagrams are sent with WriteTo, and Write fails.
    co_return NewUDPBindConn(std::move(relayed->conn), relayed->bound.ToUDPAddr(), std::nullopt);
}

std::shared_ptr<Netstack> GetNetstack(const std::string& clientID) {
    // Contacts nothing yet; the portal is asked on the first dial. The closure keeps its own copy
    // of clientID, since the client may outlive the caller's string.
    return std::make_shared<rsclient>(hostNetstack(),
                                      [clientID](lib::Context ctx) { return portalLookup(std::move(ctx), clientID); });
}

}  // namespace relay
