#include "lib/http/server/server.h"

#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <optional>

#include "lib/descriptors.h"
#include "lib/http/server/connection.h"
#include "lib/http/io.h"
#include "lib/http/server/request_head.h"
#include "lib/log.h"
#include "lib/net_address.h"
#include "lib/text.h"

namespace lib::http {
namespace {

namespace asio = boost::asio;
namespace beasthttp = boost::beast::http;
using tcp = asio::ip::tcp;

// An unread request body up to this size is skipped so that the connection
// can serve the next request; a larger one closes the connection instead.
constexpr std::size_t maxDiscardBytes = 256 << 10;

struct endpointResult {
    tcp::endpoint endpoint;
    bool dualStack = false;
};

Result<endpointResult> resolveListenAddress(const std::string& address) {
    auto split = splitHostPort(address);
    if (!split) return fail(split.error());
    const auto& [host, portText] = *split;
    unsigned port = 0;
    for (char c : portText) {
        if (c < '0' || c > '9' || port > 65535) return fail(newError("invalid port"));
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (portText.empty() || port > 65535) return fail(newError("invalid port"));
    if (host.empty()) return endpointResult{tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port)), true};
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (ec) return fail(newError("no such host"));
    return endpointResult{tcp::endpoint(ip, static_cast<unsigned short>(port)), false};
}

Result<tcp::acceptor> openListener(asio::any_io_executor executor, const std::string& address) {
    auto prefix = "listen tcp " + address;
    auto resolved = resolveListenAddress(address);
    if (!resolved) return fail(wrapError(prefix, resolved.error()));
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    auto endpoint = resolved->endpoint;
    acceptor.open(endpoint.protocol(), ec);
    if (ec && resolved->dualStack) {
        // No IPv6 on this host: every IPv4 address instead.
        endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
        resolved->dualStack = false;
        ec = {};
        acceptor.open(endpoint.protocol(), ec);
    }
    if (ec) return fail(wrapError(prefix + ": socket", systemError(ec)));
    if (resolved->dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return fail(wrapError(prefix + ": bind", systemError(ec)));
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(wrapError(prefix + ": listen", systemError(ec)));
    return acceptor;
}

// Accept failures that pass once the system has recovered (out of
// descriptors or buffers, a connection aborted before it was accepted).
bool temporaryAcceptError(const boost::system::error_code& ec) {
    switch (ec.value()) {
        case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR: case EAGAIN:
        case EPROTO: case EPERM:
            return true;
        default:
            return false;
    }
}

// Reads and drops what is left of an unread body, up to maxDiscardBytes;
// whether the body ended. A function of its own, so that its buffer is not
// part of every connection's coroutine frame.
asio::awaitable<bool> skipBody(Request& req) {
    std::size_t skipped = 0;
    char scratch[8192];
    while (!req.bodyDone() && skipped <= maxDiscardBytes) {
        auto got = co_await req.readSome(asio::buffer(scratch));
        if (!got || *got == 0) break;
        skipped += *got;
    }
    co_return req.bodyDone();
}

// Ends the watch, which is running, before the server reads the socket
// itself. Two reads must never wait on one socket: once the first, the
// watch, has found the end of the input, the reactor waits for more before
// it tries the second, and none comes; a deadline would close the socket
// long after.
asio::awaitable<void> endWatch(detail::connection& conn) {
    detail::stopDisconnectWatch(conn);
    co_await conn.watchEnded.wait();
}

// The next request's head once the watch has seen the end of the input:
// only what the buffer holds can make it up, and the socket is read without
// waiting, as the reactor would wait for more before it tried it again.
std::tuple<boost::system::error_code, std::size_t> readHeadAfterEnd(detail::connection& conn) {
    boost::system::error_code ec;
    std::size_t n = beasthttp::read_header(conn.socket, conn.buffer, *conn.parser, ec);
    return {ec, n};
}

// Closes a connection so that the client still receives the last reply: a
// close with unread input would reset the connection and could destroy the
// reply in flight, so the write side is shut first and the input drained for
// a short while. Input that already failed or ended is not read again: a read
// after the end of the input would wait for ever.
asio::awaitable<void> closeGracefully(detail::connection& conn) {
    auto& socket = conn.socket;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    if (conn.watching) co_await endWatch(conn);
    if (conn.bodyError || conn.peerGone) {
        socket.close(ignored);
        co_return;
    }
    conn.deadline.set(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
    char scratch[4096];
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), useTuple);
        if (ec) break;
    }
    socket.close(ignored);
}

// Bytes of the next request that arrived while a handler works move to the
// connection's buffer, where its read would take them anyway, so that the
// watch can go on waiting for the client's end behind them. Up to what a
// request's head may take; past that the watch ends, as the next read waits.
boost::system::error_code takePipelinedBytes(detail::connection& conn) {
    boost::system::error_code ec;
    std::size_t ready = conn.socket.available(ec);
    if (ec || ready == 0) return ec;
    auto room = conn.buffer.prepare(std::min<std::size_t>(ready, maxHeaderBytes - conn.buffer.size()));
    conn.buffer.commit(conn.socket.read_some(room, ec));
    return ec;
}

void watchNow(const std::shared_ptr<detail::connection>& conn) {
    if (conn->watching || conn->hijacked || conn->peerGone) return;
    conn->watching = true;
    conn->watchEnded.reset();
    // A one-byte peek completes when a byte is there, or with the end of
    // the input, and leaves the byte for the next request's read.
    conn->socket.async_receive(
        asio::buffer(&conn->peeked, 1), tcp::socket::message_peek,
        asio::bind_cancellation_slot(conn->watchCancel.slot(), [conn](boost::system::error_code ec, std::size_t) {
            conn->watching = false;
            // Only once the request's body has been read: before that, the
            // bytes are the body's, and its reader may be filling the buffer.
            if (!ec && conn->handling && !conn->hijacked && conn->parser && conn->parser->is_done() &&
                conn->buffer.size() < maxHeaderBytes) {
                // A pipelined request while the handler works: watch on.
                ec = takePipelinedBytes(*conn);
                if (!ec) {
                    watchNow(conn);
                    return;
                }
            }
            if (ec && ec != asio::error::operation_aborted) {
                conn->peerGone = true;
                conn->requestCtx.cancel();
            }
            conn->watchEnded.notify();
        }));
}

}  // namespace

namespace detail {

void startDisconnectWatch(const std::shared_ptr<connection>& conn) {
    // Started once the handler has run as far as it can at once: a handler
    // that answers without waiting (most do) is over by then, and its
    // connection was never watched.
    asio::post(conn->socket.get_executor(), [conn, exchange = conn->exchanges] {
        if (conn->handling && conn->exchanges == exchange) watchNow(conn);
    });
}

void stopDisconnectWatch(connection& conn) {
    if (conn.watching) conn.watchCancel.emit(asio::cancellation_type::terminal);
}

}  // namespace detail

asio::awaitable<Error> Server::listenAndServe(std::string address) {
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = openListener(executor, address);
    if (!acceptor) co_return acceptor.error();
    std::chrono::milliseconds backoff{0};
    for (;;) {
        // Every connection takes a descriptor and its requests may take more:
        // while few are left, new connections wait in the backlog until
        // others close, so that those already served can finish. Room is
        // judged when a connection is there to take, not before the wait.
        if (auto [waitError] = co_await acceptor->async_wait(tcp::acceptor::wait_read, useTuple); waitError) {
            co_return wrapError("accept tcp " + address, systemError(waitError));
        }
        while (!descriptorsAvailable(acceptReserve)) {
            asio::steady_timer pause(executor, std::chrono::milliseconds(50));
            co_await pause.async_wait(useTuple);
        }
        auto connectionExecutor = connectionExecutor_ ? connectionExecutor_() : asio::make_strand(executor);
        auto [ec, socket] = co_await acceptor->async_accept(connectionExecutor, useTuple);
        if (ec) {
            if (!temporaryAcceptError(ec)) {
                co_return wrapError("accept tcp " + address, systemError(ec));
            }
            backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
            logf("http: Accept error: {}; retrying in {}ms", errorText(systemError(ec)), backoff.count());
            asio::steady_timer timer(executor, backoff);
            co_await timer.async_wait(useTuple);
            continue;
        }
        backoff = std::chrono::milliseconds(0);
        serveConnection(std::move(socket));
    }
}

void Server::serveConnection(tcp::socket socket) {
    auto conn = std::make_shared<detail::connection>(std::move(socket), std::min(limits_.headerRead, limits_.idle));
    conn->deadline.start(conn);
    boost::system::error_code ignored;
    std::string remote;
    if (auto endpoint = conn->socket.remote_endpoint(ignored); !ignored) {
        remote = joinHostPort(endpoint.address().to_string(), std::to_string(endpoint.port()));
    }
    // Started as it is rather than from a coroutine of its own, whose frame
    // every connection would hold as long as it stays open. Beast and the
    // standard library throw on hostile sizes; whatever is thrown ends this
    // one connection and nothing else.
    auto executor = conn->socket.get_executor();
    asio::co_spawn(executor, serveRequests(conn, remote), [conn, remote](std::exception_ptr thrown) {
        conn->deadline.stop();
        if (!thrown) return;
        try {
            std::rethrow_exception(thrown);
        } catch (const std::exception& e) {
            logf("http: panic serving {}: {}", remote, e.what());
        } catch (...) {
            logf("http: panic serving {}", remote);
        }
        boost::system::error_code ignored;
        if (!conn->hijacked) conn->socket.close(ignored);
    });
}

asio::awaitable<void> Server::serveRequests(std::shared_ptr<detail::connection> conn, std::string remote) {
    using clock = std::chrono::steady_clock;
    auto refuse = [&](const headRefusal& refusal) -> asio::awaitable<void> {
        auto reply = refusal.reply();
        co_await asio::async_write(conn->socket, asio::buffer(reply), useTuple);
        co_await closeGracefully(*conn);
    };

    for (bool first = true;; first = false) {
        // A kept-alive connection may stay silent for a while; once the next
        // request starts, its header has to arrive in time. Either limit,
        // when it passes, closes the socket.
        if (!first && conn->buffer.size() == 0) {
            // After the end of the input nothing more can come, and a read
            // would wait for ever.
            if (conn->peerGone) co_return;
            conn->deadline.set(clock::now() + limits_.idle);
            if (conn->watching) {
                co_await conn->watchEnded.wait();
                if (conn->peerGone || !conn->socket.is_open()) co_return;
            } else {
                auto [ec, n] = co_await conn->socket.async_read_some(
                    conn->buffer.prepare(std::max(conn->buffer.capacity(), detail::connection::headerReadSize)), useTuple);
                if (ec) co_return;
                conn->buffer.commit(n);
            }
        }
        // The watch may still wait behind bytes of this request that it took
        // while the handler worked.
        if (conn->watching) co_await endWatch(*conn);
        conn->deadline.set(clock::now() + limits_.headerRead);
        conn->parser.emplace(maxHeaderBytes);
        conn->expectContinue = false;
        conn->continueSent = false;

        auto [ec, n] = conn->peerGone ? readHeadAfterEnd(*conn)
                                      : co_await beasthttp::async_read_header(conn->socket, conn->buffer,
                                                                              *conn->parser, useTuple);
        if (!conn->socket.is_open()) co_return;
        conn->deadline.clear();
        if (ec) {
            if (ec == beasthttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
                ec == beasthttp::error::partial_message) {
                co_return;
            }
            co_await refuse(unreadableHead(ec));
            co_return;
        }

        Request req;
        req.conn = conn;
        req.remoteAddress = remote;
        if (auto refusal = readRequestHead(*conn->parser, req)) {
            co_await refuse(*refusal);
            co_return;
        }
        // The room the head was read into is not kept while the request is served.
        if (conn->buffer.size() == 0) conn->buffer.shrink_to_fit();
        conn->expectContinue = req.version == 11 && !req.bodyDone() &&
                               equalFoldASCII(firstValue(req.header, "Expect"), "100-continue");
        req.ctx = Context();
        conn->requestCtx = req.ctx;
        ++conn->exchanges;
        conn->handling = true;
        if (req.bodyDone()) detail::startDisconnectWatch(conn);

        ResponseWriter w(conn, req);
        // Any "Connection: close", not only the first line's, ends the connection.
        if (!conn->parser->keep_alive()) w.closeAfterReply();
        try {
            if (req.method == "OPTIONS" && req.target == "*") {
                w.header().set(beasthttp::field::content_length, "0");
            } else {
                co_await handler_(w, req);
            }
        } catch (const std::exception& e) {
            logf("http: panic serving {}: {}", remote, e.what());
            w.abort();
        }
        conn->handling = false;
        req.ctx.cancel();
        if (w.hijacked()) co_return;

        if (!req.bodyDone()) {
            bool large = req.contentLength && *req.contentLength > maxDiscardBytes;
            if ((conn->expectContinue && !conn->continueSent) || large) w.closeAfterReply();
        }
        co_await w.finish();
        if (!w.keepAlive()) break;
        if (!req.bodyDone()) {
            conn->continueSent = true;  // never invite a body only to throw it away
            if (!co_await skipBody(req)) break;
        }
    }
    if (conn->socket.is_open()) co_await closeGracefully(*conn);
}

}  // namespace lib::http
