/*
 * Lets a handler pull the request body from the socket on demand: readUpTo loops over readSome,
 * which has the connection's parser write decoded bytes straight into the caller's buffer. Parser,
 * read buffer and bodyError live in the shared connection, so a failed read is remembered for
 * later ones. Reading the last of the body starts the watch for a client that goes away.
 */
#include "lib/http/request.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "lib/http/connection.h"
#include "lib/http/io.h"

namespace lib::http {

namespace beasthttp = boost::beast::http;

std::string_view firstValue(const Fields& fields, std::string_view name) {
    auto it = fields.find(name);
    if (it == fields.end()) return {};
    return it->value();
}

std::string Request::pathValue(std::string_view name) const {
    auto it = pathValues_.find(name);
    return it == pathValues_.end() ? std::string() : it->second;
}

void Request::setPathValue(std::string name, std::string value) { pathValues_[std::move(name)] = std::move(value); }

bool Request::bodyDone() const { return !conn || !conn->parser || conn->parser->is_done(); }

boost::asio::awaitable<Result<std::size_t>> Request::readSome(boost::asio::mutable_buffer buffer) {
    if (bodyDone() || buffer.size() == 0) co_return 0;
    auto& c = *conn;
    c.reserveForBody();
    if (c.expectContinue && !c.continueSent) {
        c.continueSent = true;
        static constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await boost::asio::async_write(c.socket, boost::asio::buffer(continueLine), useTuple);
        if (ec) co_return fail(systemError(ec));
    }
    while (!c.parser->is_done()) {
        if (c.bodyError) co_return fail(c.bodyError);
        auto& body = c.parser->get().body();
        body.data = buffer.data();
        body.size = buffer.size();
        auto [ec, n] = co_await beasthttp::async_read_some(c.socket, c.buffer, *c.parser, useTuple);
        // The parser lowers body.size by what it writes, so the difference is the length of this
        // piece: 4096 offered and 1000 left means 3096 bytes.
        std::size_t got = buffer.size() - body.size;
        // need_buffer only says that the caller's buffer is full; the parser keeps its place, and
        // the next call goes on from there.
        if (ec == beasthttp::error::need_buffer) ec = {};
        if (ec) {
            bool cutOff = ec == beasthttp::error::partial_message || ec == boost::asio::error::eof;
            c.bodyError = cutOff ? newError("unexpected EOF") : systemError(ec);
            co_return fail(c.bodyError);
        }
        if (c.parser->is_done()) detail::startDisconnectWatch(conn);
        // A step may take in nothing but chunk framing. Returning 0 then would tell the caller
        // that the body has ended, so the loop reads again.
        if (got > 0) co_return got;
    }
    co_return 0;
}

boost::asio::awaitable<Result<std::string>> Request::readUpTo(std::size_t limit) {
    std::string body;
    while (body.size() < limit) {
        std::size_t before = body.size();
        body.resize(std::min(limit, before + 4096));
        auto n = co_await readSome(boost::asio::buffer(body.data() + before, body.size() - before));
        if (!n) co_return fail(n.error());
        body.resize(before + *n);
        if (*n == 0) break;
    }
    co_return body;
}

}  // namespace lib::http
