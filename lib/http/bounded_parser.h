// Beast's HTTP parser with buffer bodies, the one way both the server and
// the client read messages: a header block up to a given size, a body of any
// length read piece by piece into the caller's buffer, and safety against
// header fields that do not fit Beast's header container. The container keeps each name and
// value, with two bytes of framing, in a 16-bit length and throws
// std::length_error from deep inside a read on anything longer. Here such a
// field, in a header or a trailer, ends the parse with header_limit, the
// error of a header block that is too large.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdint>
#include <limits>
#include <string_view>
#include <tuple>
#include <utility>

#include "lib/http/io.h"

namespace lib::http {

// Whether a header name or value fits Beast's header container.
inline bool fitsHeaderField(std::string_view text) {
    return text.size() + 2 <= std::numeric_limits<std::uint16_t>::max();
}

template <bool isRequest>
class boundedParser : public boost::beast::http::parser<isRequest, boost::beast::http::buffer_body> {
public:
    // Bodies are streamed, so their length is not limited.
    explicit boundedParser(std::uint32_t headerLimit) {
        this->header_limit(headerLimit);
        this->body_limit((std::numeric_limits<std::uint64_t>::max)());
    }

private:
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                       boost::beast::string_view value, boost::beast::error_code& ec) override {
        if (!fitsHeaderField(nameText) || !fitsHeaderField(value)) {
            ec = boost::beast::http::error::header_limit;
            return;
        }
        this->get().insert(name, nameText, value);
    }
};

using requestParser = boundedParser<true>;
using responseParser = boundedParser<false>;

// Reads the next piece of a message body into `out`: the error, if any, and
// the number of bytes placed, which is 0 only once the body has ended. The
// parser reads as much as `buffer` has room for, so `buffer` is given room
// for as much as `out` takes: less, and a body would arrive in small reads;
// more, and a slow body would hold memory it never uses. Once emptied it
// gives its room back: a body waited on holds none.
// Bytes that are already there are read at once, without waiting for the
// completion of an operation: that would come only after every other
// connection ready at the time had run, and many connections that turn
// readable together would all hold their buffers meanwhile. The stream is
// non-blocking: a socket set so, or a tlsStream.
template <class Stream, bool isRequest>
boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readBodySome(
    Stream& stream, boost::beast::flat_buffer& buffer, boundedParser<isRequest>& parser, boost::asio::mutable_buffer out) {
    if (buffer.capacity() < out.size()) buffer.reserve(out.size());
    while (!parser.is_done()) {
        auto& body = parser.get().body();
        body.data = out.data();
        body.size = out.size();
        boost::system::error_code ec;
        boost::beast::http::read_some(stream, buffer, parser, ec);
        if (ec == boost::asio::error::would_block && body.size == out.size()) {
            std::tie(ec, std::ignore) = co_await boost::beast::http::async_read_some(stream, buffer, parser, useTuple);
        } else if (ec == boost::asio::error::would_block) {
            ec = {};
        }
        std::size_t got = out.size() - body.size;
        if (ec == boost::beast::http::error::need_buffer) ec = {};
        if (buffer.size() == 0) buffer.shrink_to_fit();
        if (ec || got > 0) co_return std::pair{ec, got};
    }
    co_return std::pair{boost::system::error_code{}, std::size_t{0}};
}

}  // namespace lib::http
