/*
 * Gives a handler its path values and its body, piece by piece. readUpTo repeats readSome until
 * the limit or a piece of 0 bytes; parser, buffer and any read failure are kept in the shared
 * connection.
 */
#include "lib/http/server/request.h"

#include <boost/asio/write.hpp>

#include "lib/http/server/connection.h"
#include "lib/http/io.h"

namespace lib::http {

namespace beasthttp = boost::beast::http;

std::string Request::pathValue(std::string_view name) const {
    auto it = pathValues_.find(name);
    return it == pathValues_.end() ? std::string() : it->second;
}

void Request::setPathValue(std::string name, std::string value) { pathValues_[std::move(name)] = std::move(value); }

bool Request::bodyDone() const { return !conn || !conn->parser || conn->parser->is_done(); }

boost::asio::awaitable<Result<std::size_t>> Request::readSome(boost::asio::mutable_buffer buffer) {
    if (bodyDone() || buffer.size() == 0) co_return 0;
    auto& c = *conn;
    // The client may hold its body back until this line arrives, so it goes out before the first
    // read. The flag keeps later reads from sending it again.
    if (c.expectContinue && !c.continueSent) {
        c.continueSent = true;
        static constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await boost::asio::async_write(c.socket, boost::asio::buffer(continueLine), useTuple);
        if (ec) co_return fail(systemError(ec));
    }
    if (c.bodyError) co_return fail(c.bodyError);
    auto [ec, got] = co_await readBodySome(c.socket, c.buffer, *c.parser, buffer);
    if (ec) {
        bool cutOff = ec == beasthttp::error::partial_message || ec == boost::asio::error::eof;
        c.bodyError = cutOff ? newError("unexpected EOF") : systemError(ec);
        co_return fail(c.bodyError);
    }
    // The watch takes a readable socket to mean a departed client or a next request, so it must
    // not start while body bytes are still to come.
    if (c.parser->is_done()) detail::startDisconnectWatch(conn);
    co_return got;
}

boost::asio::awaitable<Result<std::string>> Request::readUpTo(std::size_t limit) {
    std::string body;
    while (body.size() < limit) {
        std::size_t before = body.size();
        // With a limit of 5000, the first round offers 4096 bytes. If 1000 arrive, the string is
        // trimmed to 1000 and the next round offers 4000.
        body.resize(std::min(limit, before + 4096));
        auto n = co_await readSome(boost::asio::buffer(body.data() + before, body.size() - before));
        if (!n) co_return fail(n.error());
        body.resize(before + *n);
        if (*n == 0) break;
    }
    co_return body;
}

}  // namespace lib::http
