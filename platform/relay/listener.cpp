/*
 * Presents a series of SOCKS BIND exchanges as a stream listener. newListener settles the address
 * and completes the first request, so the relay has answered before the caller gets a listener,
 * and parks that connection in pending. The first Accept takes it, later ones send a request of
 * their own through rsclient::dial, and each then waits for the second reply on its connection.
 * Close reaches a waiting Accept through the closed flag and the cancelled ctx.
 */
#include "platform/relay/listener.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/relay/rsclient.h"

namespace relay {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

const lib::Error& closedConnError() {
    static const lib::Error err = lib::newError("use of closed network connection");
    return err;
}

clistener::clistener(std::shared_ptr<rsclient> d, lib::Context ctx, NetAddr bindaddr, bool isCustom)
    : ctx(std::move(ctx)), d(std::move(d)), bindaddr(std::move(bindaddr)), isCustom(isCustom) {
    // Every request names the address first asked for: the bound address of
    // an answer names the relay's side, not a wish of the caller.
    requestAddr = isCustom ? NewCustomAddress(this->bindaddr.network, this->bindaddr.text).fqdn + ":0"
                           : this->bindaddr.text;
}

clistener::~clistener() { Close(); }

asio::awaitable<lib::Result<tcp::socket>> clistener::doRequest(lib::Context x) {
    auto op = d->dial(std::move(x), SocksCmd::Bind, requestAddr);
    auto relayed = co_await std::move(op);
    if (!relayed) co_return lib::fail(relayed.error());
    // Each answer replaces the address that Addr() reports, while requestAddr stays as it was, so
    // the next request asks for the same thing again.
    bindaddr = isCustom ? NetAddr{relayed->bound.Network(), relayed->bound.String()}
                        : tcpAddr(relayed->bound.ToTCPAddr());
    co_return std::move(relayed->conn);
}

asio::awaitable<lib::Result<Conn>> clistener::Accept() {
    if (closed) co_return lib::fail(closedConnError());
    // Ends with the listener, and when this Accept returns.
    auto x = ctx.withCancel();
    cancelOnExit end{x};
    // Emptied before the first suspension, so an Accept that overlaps this one cannot take the
    // same connection.
    std::optional<tcp::socket> conn = std::exchange(pending, std::nullopt);
    if (!conn) {
        auto op = doRequest(x);
        auto requested = co_await std::move(op);
        // A Close during the request surfaces as a failed dial; the flag turns that into the error
        // callers of a closed listener expect.
        if (!requested) co_return lib::fail(closed ? closedConnError() : requested.error());
        conn.emplace(std::move(*requested));
    }
    // The second reply comes when a peer connects to the relay; an ended
    // listener cancels the wait.
    auto reply = co_await (readReply(*conn) || x.wait());
    if (ctx.done() || reply.index() == 1) co_return lib::fail(closedConnError());  // conn closes as it goes
    auto& peer = std::get<0>(reply);
    if (!peer) co_return lib::fail(peer.error());
    co_return customConn(std::move(*conn), NetAddr{peer->Network(), peer->String()}, bindaddr);
}

lib::Error clistener::Close() {
    closed = true;
    ctx.cancel();
    pending.reset();
    return nullptr;
}

asio::awaitable<lib::Result<std::unique_ptr<Listener>>> newListener(std::shared_ptr<rsclient> d, lib::Context ctx,
                                                                    std::string network, std::string address) {
    // A context of the listener's own: Close cancels it without ending the caller's.
    auto own = ctx.withCancel();
    NetAddr bindaddr;
    bool isCustom = network != "tcp" && network != "tcp4" && network != "tcp6";
    if (isCustom) {
        bindaddr = NetAddr{std::move(network), std::move(address)};
    } else {
        auto op = resolveTCPAddr(network, address);
        auto resolved = co_await std::move(op);
        if (!resolved) co_return lib::fail(resolved.error());
        bindaddr = tcpAddr(*resolved);
    }
    auto l = std::make_unique<clistener>(std::move(d), own, std::move(bindaddr), isCustom);
    // If this request fails, l is dropped on return and its destructor runs Close, which cancels
    // own.
    auto op = l->doRequest(own);
    auto first = co_await std::move(op);
    if (!first) co_return lib::fail(first.error());
    l->pending.emplace(std::move(*first));
    co_return std::move(l);
}

}  // namespace relay
