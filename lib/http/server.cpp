#include "lib/http/server.h"

#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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
#include "lib/http/connection.h"
#include "lib/http/io.h"
#include "lib/http/request_head.h"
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

// The result of `op`, a wait or read on `socket`, or nothing when `limit`
// passes first; the socket is then closed. Cancelling `op` alone is not
// enough: a header read is a chain of reads, and a cancellation that comes
// between two of them is lost, so the chain would go on reading for ever.
template <class T>
asio::awaitable<std::optional<T>> within(tcp::socket& socket, asio::awaitable<T> op,
                                         std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    bool finished = false;
    auto run = [&]() -> asio::awaitable<T> {
        auto result = co_await std::move(op);
        finished = true;
        co_return result;
    };
    auto expire = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(socket.get_executor(), limit);
        auto [ec] = co_await timer.async_wait(useTuple);
        if (ec || finished) co_return;
        boost::system::error_code ignored;
        socket.close(ignored);
    };
    auto result = co_await (run() || expire());
    if (result.index() != 0) co_return std::nullopt;
    co_return std::get<0>(std::move(result));
}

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

// Closes a connection so that the client still receives the last reply: a
// close with unread input would reset the connection and could destroy the
// reply in flight, so the write side is shut first and the input drained for
// a short while. Input that already failed or ended is not read again: a read
// after the end of the input would wait for ever.
asio::awaitable<void> closeGracefully(detail::connection& conn) {
    auto& socket = conn.socket;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    if (conn.bodyError) {
        socket.close(ignored);
        co_return;
    }
    // Reads until the input ends or fails, and says why.
    auto drain = [&]() -> asio::awaitable<boost::system::error_code> {
        char scratch[4096];
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), useTuple);
            if (ec) co_return ec;
        }
    };
    co_await within(socket, drain(), std::chrono::milliseconds(500));
    socket.close(ignored);
}

asio::awaitable<void> watchDisconnect(std::shared_ptr<detail::connection> conn) {
    auto [ec] = co_await conn->socket.async_wait(tcp::socket::wait_read, useTuple);
    if (ec) co_return;
    // Readable: either the next request is already coming, or the client
    // has closed the connection (or reset it).
    char byte;
    ssize_t n = ::recv(conn->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) conn->requestCtx.cancel();
}

}  // namespace

namespace detail {

void startDisconnectWatch(const std::shared_ptr<connection>& conn) {
    if (conn->watching || conn->hijacked) return;
    conn->watching = true;
    conn->watchEnded = event(conn->socket.get_executor());
    asio::co_spawn(conn->socket.get_executor(), watchDisconnect(conn),
                   asio::bind_cancellation_slot(conn->watchCancel.slot(), [conn](std::exception_ptr) {
                       conn->watching = false;
                       conn->watchEnded.notify();
                   }));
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
        auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(executor), useTuple);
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
        auto strand = socket.get_executor();
        asio::co_spawn(strand, serveConnection(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> Server::serveConnection(tcp::socket socket) {
    auto conn = std::make_shared<detail::connection>(std::move(socket));
    boost::system::error_code ignored;
    std::string remote;
    if (auto endpoint = conn->socket.remote_endpoint(ignored); !ignored) {
        remote = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    }
    // Beast and the standard library throw on hostile sizes; whatever is
    // thrown ends this one connection and nothing else.
    try {
        co_await serveRequests(conn, remote);
    } catch (const std::exception& e) {
        logf("http: panic serving {}: {}", remote, e.what());
        if (!conn->hijacked) conn->socket.close(ignored);
    }
}

asio::awaitable<void> Server::serveRequests(std::shared_ptr<detail::connection> conn, const std::string& remote) {
    auto refuse = [&](const headRefusal& refusal) -> asio::awaitable<void> {
        auto reply = refusal.reply();
        co_await asio::async_write(conn->socket, asio::buffer(reply), useTuple);
        co_await closeGracefully(*conn);
    };
    auto drop = [&] {
        boost::system::error_code ignored;
        conn->socket.close(ignored);
    };

    for (bool first = true;; first = false) {
        // A kept-alive connection may stay silent for a while; once the next
        // request starts, its header has to arrive in time.
        if (!first && conn->buffer.size() == 0 &&
            !co_await within(conn->socket, conn->socket.async_wait(tcp::socket::wait_read, useTuple), limits_.idle)) {
            drop();
            co_return;
        }
        conn->parser.emplace(maxHeaderBytes);
        conn->expectContinue = false;
        conn->continueSent = false;

        auto read = co_await within(conn->socket, beasthttp::async_read_header(conn->socket, conn->buffer, *conn->parser, useTuple),
                                    limits_.headerRead);
        if (!read) {
            drop();
            co_return;
        }
        auto [ec, n] = *read;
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
        conn->expectContinue = req.version == 11 && !req.bodyDone() &&
                               equalFoldASCII(firstValue(req.header, "Expect"), "100-continue");
        req.ctx = Context();
        conn->requestCtx = req.ctx;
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
        detail::stopDisconnectWatch(*conn);
        req.ctx.cancel();
        if (w.hijacked()) co_return;
        co_await conn->watchEnded.wait();

        if (!req.bodyDone()) {
            bool large = req.contentLength && *req.contentLength > maxDiscardBytes;
            if ((conn->expectContinue && !conn->continueSent) || large) w.closeAfterReply();
        }
        co_await w.finish();
        if (!w.keepAlive()) break;
        if (!req.bodyDone()) {
            conn->continueSent = true;  // never invite a body only to throw it away
            std::size_t skipped = 0;
            char scratch[8192];
            while (!req.bodyDone() && skipped <= maxDiscardBytes) {
                auto got = co_await req.readSome(asio::buffer(scratch));
                if (!got || *got == 0) break;
                skipped += *got;
            }
            if (!req.bodyDone()) break;
        }
    }
    if (conn->socket.is_open()) co_await closeGracefully(*conn);
}

}  // namespace lib::http
