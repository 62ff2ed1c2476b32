// The host's own network stack, through which relay clients reach relays.
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "lib/http/io.h"
#include "platform/relay/address.h"
#include "platform/relay/deadline.h"
#include "platform/relay/netstack.h"

namespace relay {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using lib::http::useTuple;

namespace {

using endpointList = std::vector<tcp::endpoint>;

// Plain "tcp" takes both families. The test goes by the address type, so an IPv4-mapped literal
// counts as IPv6 here.
bool familyFits(const std::string& network, const tcp::endpoint& endpoint) {
    if (network == "tcp4") return endpoint.address().is_v4();
    if (network == "tcp6") return endpoint.address().is_v6();
    return true;
}

// The endpoints of a host, an IP literal without asking the resolver.
asio::awaitable<lib::Result<endpointList>> resolve(const std::string& host, std::uint16_t port) {
    // A literal gives exactly one endpoint and causes no lookup.
    if (auto ip = parseIPLiteral(host)) co_return endpointList{tcp::endpoint(*ip, port)};
    tcp::resolver resolver(co_await asio::this_coro::executor);
    // The port is already a number, so numeric_service keeps the resolver from looking it up as a
    // service name.
    auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                         tcp::resolver::numeric_service, useTuple);
    if (ec) co_return lib::fail(lib::systemError(ec));
    endpointList endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    co_return endpoints;
}

// The strings are taken by reference and used after suspensions, so the caller must keep them
// alive until this completes. DialContext does, as both are its own by-value parameters.
asio::awaitable<lib::Result<tcp::socket>> connect(const std::string& network, const std::string& address) {
    auto split = SplitHostPort(address);
    if (!split) co_return lib::fail(split.error());
    auto endpoints = co_await resolve(split->first, split->second);
    if (!endpoints) co_return lib::fail(endpoints.error());
    // Filtering comes before connecting, so "tcp4" with "[::1]:80" ends up with an empty list and
    // gets the error below without a connection attempt.
    std::erase_if(*endpoints, [&](const tcp::endpoint& e) { return !familyFits(network, e); });
    if (endpoints->empty()) co_return lib::fail(lib::newError("no suitable address found"));
    tcp::socket socket(co_await asio::this_coro::executor);
    // Tries the endpoints in list order and stops at the first that connects; if none does, ec
    // holds the error of the last attempt.
    auto [ec, endpoint] = co_await asio::async_connect(socket, *endpoints, useTuple);
    if (ec) co_return lib::fail(lib::systemError(ec));
    // Small writes go out at once instead of waiting to be merged. A failure to set the option is
    // ignored, and the connection is returned all the same.
    socket.set_option(tcp::no_delay(true), ec);
    co_return std::move(socket);
}

// A plain UDP socket of the host.
class hostPacketConn final : public timedPacketConn {
public:
    // The base class is initialised before the member, so the executor is taken from the socket
    // before the socket is moved away.
    explicit hostPacketConn(asio::ip::udp::socket socket)
        : timedPacketConn(socket.get_executor()), socket_(std::move(socket)) {}

    // The buffer is not copied and must stay valid until the operation completes. When the
    // deadline passes, the pending receive is cancelled but the socket stays open, so a later read
    // can succeed under a new deadline.
    asio::awaitable<lib::Result<datagram>> ReadFrom(std::span<std::uint8_t> buffer) override {
        co_return co_await underDeadline(readDeadline, receive(buffer));
    }
    asio::awaitable<lib::Result<std::size_t>> WriteTo(std::span<const std::uint8_t> payload,
                                                      asio::ip::udp::endpoint to) override {
        co_return co_await underDeadline(writeDeadline, send(payload, std::move(to)));
    }
    lib::Error Close() override {
        boost::system::error_code ec;
        // Operations still waiting on the socket complete with an error.
        socket_.close(ec);
        return ec ? lib::systemError(ec) : nullptr;
    }
    asio::ip::udp::endpoint LocalAddr() const override {
        boost::system::error_code ec;
        return socket_.local_endpoint(ec);
    }
    // The socket is not connected to a peer; each datagram brings its own sender or destination.
    std::optional<asio::ip::udp::endpoint> RemoteAddr() const override { return std::nullopt; }

private:
    // A datagram longer than the buffer is cut to it.
    asio::awaitable<lib::Result<datagram>> receive(std::span<std::uint8_t> buffer) {
        // Lives in the coroutine frame because the sender's address is written into it while the
        // receive is suspended.
        datagram got;
        auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer.data(), buffer.size()), got.from,
                                                           useTuple);
        if (ec) co_return lib::fail(lib::systemError(ec));
        got.n = n;
        co_return got;
    }
    // The destination is taken by value so that it lasts as long as the send; the payload is only
    // referenced and belongs to the caller.
    asio::awaitable<lib::Result<std::size_t>> send(std::span<const std::uint8_t> payload, asio::ip::udp::endpoint to) {
        auto [ec, n] = co_await socket_.async_send_to(asio::buffer(payload.data(), payload.size()), to, useTuple);
        if (ec) co_return lib::fail(lib::systemError(ec));
        co_return n;
    }

    asio::ip::udp::socket socket_;
};

// A UDP socket bound to a local "host:port"; an empty host is every IPv4
// address (every IPv6 one for "udp6"), so that IPv4 peers are seen as IPv4.
lib::Result<asio::ip::udp::socket> bindUDP(asio::any_io_executor executor, const std::string& network,
                                           const std::string& address) {
    auto split = SplitHostPort(address);
    if (!split) return lib::fail(split.error());
    asio::ip::address ip = network == "udp6" ? asio::ip::address(asio::ip::address_v6::any())
                                             : asio::ip::address(asio::ip::address_v4::any());
    if (!split->first.empty()) {
        auto literal = parseIPLiteral(split->first);
        // A host name is refused, not resolved, so binding needs no lookup and does not suspend.
        if (!literal) return lib::fail(lib::newError("address " + split->first + ": not an IP address"));
        ip = *literal;
    }
    asio::ip::udp::endpoint endpoint(ip, split->second);
    asio::ip::udp::socket socket(executor);
    boost::system::error_code ec;
    // The socket is opened for the family of the address. The bind is skipped if that fails, so ec
    // keeps the first error.
    socket.open(endpoint.protocol(), ec);
    if (!ec) socket.bind(endpoint, ec);
    if (ec) return lib::fail(lib::systemError(ec));
    return socket;
}

// Holds no state of its own, which lets hostNetstack hand the same instance to every caller.
class hostStack final : public Netstack {
public:
    // The strings are taken by value because the coroutine, and connect through references, use
    // them after the call expression has ended.
    asio::awaitable<lib::Result<Conn>> DialContext(lib::Context ctx, std::string network,
                                                   std::string address) override {
        auto prefix = "dial " + network + " " + address;
        if (network != "tcp" && network != "tcp4" && network != "tcp6")
            co_return lib::fail(lib::wrapError(prefix, unsupportedNetwork(network)));
        // A context that has already ended fails here, before a lookup or connection is started.
        if (auto err = ctx.err()) co_return lib::fail(lib::wrapError(prefix, err));
        // Whichever side finishes first cancels the other. Index 1 means the context ended first,
        // and the abandoned attempt closes its socket as it is destroyed.
        auto outcome = co_await (connect(network, address) || ctx.wait());
        if (outcome.index() == 1) co_return lib::fail(lib::wrapError(prefix, ctx.err()));
        auto& socket = std::get<0>(outcome);
        if (!socket) co_return lib::fail(lib::wrapError(prefix, socket.error()));
        co_return Conn{std::move(*socket), std::nullopt, std::nullopt};
    }

    // Fails for every network and address; of this stack's methods, DialContext and ListenPacket
    // do the real work.
    asio::awaitable<lib::Result<std::unique_ptr<Listener>>> Listen(lib::Context, std::string network,
                                                                   std::string) override {
        co_return lib::fail(lib::wrapError("listen " + network, lib::newError("host listeners are not implemented")));
    }

    // The context is not used, as opening and binding the socket happen without waiting.
    asio::awaitable<lib::Result<std::unique_ptr<PacketConn>>> ListenPacket(lib::Context, std::string network,
                                                                           std::string address) override {
        auto prefix = "listen " + network + " " + address;
        if (network != "udp" && network != "udp4" && network != "udp6")
            co_return lib::fail(lib::wrapError(prefix, unsupportedNetwork(network)));
        auto socket = bindUDP(co_await asio::this_coro::executor, network, address);
        if (!socket) co_return lib::fail(lib::wrapError(prefix, socket.error()));
        co_return std::make_unique<hostPacketConn>(std::move(*socket));
    }
};

}  // namespace

std::shared_ptr<Netstack> hostNetstack() {
    // Created on the first call and kept for the rest of the program; C++ makes this
    // initialisation run once even when threads race to it.
    static const auto stack = std::make_shared<hostStack>();
    return stack;
}

}  // namespace relay
