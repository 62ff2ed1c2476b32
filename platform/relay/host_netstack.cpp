// The host's own network stack, through which relay clients reach relays.
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "lib/http/io.h"
#include "platform/relay/address.h"
#include "platform/relay/netstack.h"

namespace relay {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using lib::http::useTuple;

namespace {

using endpointList = std::vector<tcp::endpoint>;

bool familyFits(const std::string& network, const tcp::endpoint& endpoint) {
    if (network == "tcp4") return endpoint.address().is_v4();
    if (network == "tcp6") return endpoint.address().is_v6();
    return true;
}

// The endpoints of a host, an IP literal without asking the resolver.
asio::awaitable<lib::Result<endpointList>> resolve(const std::string& host, std::uint16_t port) {
    if (auto ip = parseIPLiteral(host)) co_return endpointList{tcp::endpoint(*ip, port)};
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                         tcp::resolver::numeric_service, useTuple);
    if (ec) co_return lib::fail(lib::systemError(ec));
    endpointList endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    co_return endpoints;
}

asio::awaitable<lib::Result<tcp::socket>> connect(const std::string& network, const std::string& address) {
    auto split = SplitHostPort(address);
    if (!split) co_return lib::fail(split.error());
    auto endpoints = co_await resolve(split->first, split->second);
    if (!endpoints) co_return lib::fail(endpoints.error());
    std::erase_if(*endpoints, [&](const tcp::endpoint& e) { return !familyFits(network, e); });
    if (endpoints->empty()) co_return lib::fail(lib::newError("no suitable address found"));
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec, endpoint] = co_await asio::async_connect(socket, *endpoints, useTuple);
    if (ec) co_return lib::fail(lib::systemError(ec));
    socket.set_option(tcp::no_delay(true), ec);
    co_return std::move(socket);
}

class hostStack final : public Netstack {
public:
    asio::awaitable<lib::Result<Conn>> DialContext(lib::Context ctx, std::string network,
                                                   std::string address) override {
        auto prefix = "dial " + network + " " + address;
        if (network != "tcp" && network != "tcp4" && network != "tcp6")
            co_return lib::fail(lib::wrapError(prefix, unsupportedNetwork(network)));
        if (auto err = ctx.err()) co_return lib::fail(lib::wrapError(prefix, err));
        auto outcome = co_await (connect(network, address) || ctx.wait());
        if (outcome.index() == 1) co_return lib::fail(lib::wrapError(prefix, ctx.err()));
        auto& socket = std::get<0>(outcome);
        if (!socket) co_return lib::fail(lib::wrapError(prefix, socket.error()));
        co_return Conn{std::move(*socket), std::nullopt, std::nullopt};
    }

    asio::awaitable<lib::Result<std::unique_ptr<Listener>>> Listen(lib::Context, std::string network,
                                                                   std::string) override {
        co_return lib::fail(lib::wrapError("listen " + network, lib::newError("host listeners are not implemented")));
    }

    asio::awaitable<lib::Result<std::unique_ptr<PacketConn>>> ListenPacket(lib::Context, std::string network,
                                                                           std::string) override {
        co_return lib::fail(
            lib::wrapError("listen " + network, lib::newError("host datagram endpoints are not implemented")));
    }
};

}  // namespace

std::shared_ptr<Netstack> hostNetstack() {
    static const auto stack = std::make_shared<hostStack>();
    return stack;
}

}  // namespace relay
