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
#include <boost/url/parse.hpp>
#include <limits>

#include "lib/descriptors.h"
#include "lib/http/connection.h"
#include "lib/http/io.h"
#include "lib/log.h"
#include "lib/text.h"

namespace lib::http {
namespace {

namespace asio = boost::asio;
namespace beasthttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Header blocks up to this size are read; a larger one is refused with 431.
constexpr std::uint32_t maxHeaderBytes = (1u << 20) + 4096;
// An unread request body up to this size is skipped so that the connection
// can serve the next request; a larger one closes the connection instead.
constexpr std::size_t maxDiscardBytes = 256 << 10;

// The reply for a request that cannot be parsed: sent as is, then the
// connection is closed.
std::string earlyError(std::string_view status, std::string_view detail = {}) {
    std::string body(status);
    if (!detail.empty()) body += ": " + std::string(detail);
    return "HTTP/1.1 " + std::string(status) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

struct endpointResult {
    tcp::endpoint endpoint;
    bool dualStack = false;
};

Result<endpointResult> resolveListenAddress(const std::string& address) {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return fail(newError("missing port in address"));
    std::string host = address.substr(0, colon);
    std::string portText = address.substr(colon + 1);
    unsigned port = 0;
    for (char c : portText) {
        if (c < '0' || c > '9' || port > 65535) return fail(newError("invalid port"));
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (portText.empty() || port > 65535) return fail(newError("invalid port"));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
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

// Fills path and query from the request target, as a server must read it.
// The query is taken as it came, broken escapes and all: only the path has to
// be well formed.
bool parseTarget(Request& req) {
    const std::string& target = req.target;
    if (req.method == "CONNECT") return !target.empty();
    if (target == "*") {
        req.path = "*";
        return true;
    }
    auto question = target.find('?');
    std::string_view beforeQuery = std::string_view(target).substr(0, question);
    if (question != std::string::npos) req.rawQuery = target.substr(question + 1);
    auto parsed = !beforeQuery.empty() && beforeQuery[0] == '/' ? boost::urls::parse_origin_form(beforeQuery)
                                                                 : boost::urls::parse_absolute_uri(beforeQuery);
    if (!parsed) return false;
    req.path = std::string(parsed->encoded_path());
    return true;
}

// Closes a connection so that the client still receives the last reply: a
// close with unread input would reset the connection and could destroy the
// reply in flight, so the write side is shut first and the input drained for
// a short while.
asio::awaitable<void> closeGracefully(tcp::socket& socket) {
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    auto drain = [&]() -> asio::awaitable<void> {
        char scratch[4096];
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), useTuple);
            if (ec) co_return;
        }
    };
    asio::steady_timer timer(socket.get_executor(), std::chrono::milliseconds(500));
    co_await (drain() || timer.async_wait(useTuple));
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
    auto sendEarlyError = [&](std::string reply) -> asio::awaitable<void> {
        co_await asio::async_write(conn->socket, asio::buffer(reply), useTuple);
        co_await closeGracefully(conn->socket);
    };

    for (;;) {
        conn->parser.emplace();
        conn->parser->header_limit(maxHeaderBytes);
        conn->parser->body_limit((std::numeric_limits<std::uint64_t>::max)());
        conn->expectContinue = false;
        conn->continueSent = false;

        auto [ec, n] = co_await beasthttp::async_read_header(conn->socket, conn->buffer, *conn->parser, useTuple);
        if (ec) {
            if (ec == beasthttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
                ec == beasthttp::error::partial_message) {
                co_return;
            }
            if (ec == beasthttp::error::header_limit) co_await sendEarlyError(earlyError("431 Request Header Fields Too Large"));
            else co_await sendEarlyError(earlyError("400 Bad Request"));
            co_return;
        }

        auto& message = conn->parser->get();
        Request req;
        req.conn = conn;
        req.method = std::string(message.method_string());
        req.target = std::string(message.target());
        req.version = message.version();
        req.header = message.base();
        req.remoteAddress = remote;
        if (conn->parser->content_length()) req.contentLength = *conn->parser->content_length();
        if (req.version != 10 && req.version != 11) {
            co_await sendEarlyError(earlyError("505 HTTP Version Not Supported", "unsupported protocol version"));
            co_return;
        }
        if (req.version == 11 && req.header.find(beasthttp::field::host) == req.header.end()) {
            co_await sendEarlyError(earlyError("400 Bad Request", "missing required Host header"));
            co_return;
        }
        if (!parseTarget(req)) {
            co_await sendEarlyError(earlyError("400 Bad Request"));
            co_return;
        }
        conn->expectContinue = req.version == 11 && !req.bodyDone() &&
                               equalFoldASCII(firstValue(req.header, "Expect"), "100-continue");
        req.ctx = Context();
        conn->requestCtx = req.ctx;
        if (req.bodyDone()) detail::startDisconnectWatch(conn);

        ResponseWriter w(conn, req);
        if (!message.keep_alive()) w.closeAfterReply();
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
    if (conn->socket.is_open()) co_await closeGracefully(conn->socket);
}

}  // namespace lib::http
