// Beast's HTTP parser with buffer bodies, the one way both the server and
// the client read messages: a header block up to a given size, a body of any
// length read piece by piece into the caller's buffer, the lines that frame a
// chunked body and its trailer held to limits of their own, and safety
// against header fields that do not fit Beast's header container. The container keeps each name and
// value, with two bytes of framing, in a 16-bit length and throws
// std::length_error from deep inside a read on anything longer. Here such a
// field, in a header or a trailer, ends the parse with header_limit, the
// error of a header block that is too large.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <algorithm>
#include <cstdint>
#include <cstring>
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

// The most a chunk's size line may take with its extensions: beyond the
// size, what a line carries is extensions, which nothing here uses.
inline constexpr std::size_t maxChunkLineBytes = 4096;

// A body whose bytes the parser moves to the front of the reader's buffer.
// The buffer is where they were read, so the data of a body with a length
// stays where it is, and a chunked body's framing is squeezed out from
// between its pieces: no copy of the bytes' own.
struct inPlaceBody {
    struct value_type {
        void* data = nullptr;  // where the next body byte goes
        std::size_t size = 0;  // room left there
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }

        template <class ConstBuffers>
        std::size_t put(const ConstBuffers& buffers, boost::system::error_code& ec) {
            std::size_t taken = 0, offered = 0;
            for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
                 ++it) {
                boost::asio::const_buffer piece = *it;
                offered += piece.size();
                std::size_t n = std::min(piece.size(), body_.size);
                // The piece may lie further on in the same buffer.
                if (n > 0) std::memmove(body_.data, piece.data(), n);
                body_.data = static_cast<char*>(body_.data) + n;
                body_.size -= n;
                taken += n;
            }
            ec = taken == offered ? boost::system::error_code{} : boost::beast::http::error::need_buffer;
            return taken;
        }

        void finish(boost::system::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

template <bool isRequest>
class boundedParser : public boost::beast::http::parser<isRequest, inPlaceBody> {
public:
    // Bodies are streamed, so their length is not limited; the lines that
    // frame a chunked body are, and its trailer is held to the header's limit.
    explicit boundedParser(std::uint32_t headerLimit) : headerLimit_(headerLimit) {
        this->header_limit(headerLimit);
        this->body_limit((std::numeric_limits<std::uint64_t>::max)());
    }

    // Whether `pending`, the bytes the parser left in its buffer as it waits
    // for more of a chunked body's framing, may still grow: Beast waits for
    // a line's end, or the trailer's, however long that takes. A chunk's
    // data is always taken, so what is left starts with the end of the last
    // chunk's data, then a size line, and only the last chunk's line (size
    // 0) is followed by the trailer. The same limits hold for framing that
    // arrives whole, in the callbacks below.
    boost::system::error_code checkPending(std::string_view pending) const {
        std::string_view line = pending.starts_with("\r\n") ? pending.substr(2) : pending;
        if (line.substr(0, maxChunkLineBytes + 2).find("\r\n") == std::string_view::npos) {
            if (line.size() > maxChunkLineBytes + 1) return boost::beast::http::error::bad_chunk;
        } else if (pending.size() > framingLimit(headerLimit_)) {
            return boost::beast::http::error::header_limit;
        }
        return {};
    }
    // The most framing held while it waits for its end: the end of the
    // last chunk's data, the last size line, the trailer and its end.
    static constexpr std::size_t framingLimit(std::uint32_t headerLimit) {
        return 2 + maxChunkLineBytes + 2 + headerLimit + 2;
    }

private:
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                       boost::beast::string_view value, boost::beast::error_code& ec) override {
        // After the header, the fields are the trailer's: as a line each.
        if (this->is_header_done()) trailerBytes_ += nameText.size() + value.size() + 4;
        if (!fitsHeaderField(nameText) || !fitsHeaderField(value) || trailerBytes_ > headerLimit_) {
            ec = boost::beast::http::error::header_limit;
            return;
        }
        this->get().insert(name, nameText, value);
    }

    // The line is the size's digits, at least one, and the extensions.
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions,
                              boost::beast::error_code& ec) override {
        if (extensions.size() + 1 > maxChunkLineBytes) ec = boost::beast::http::error::bad_chunk;
    }

    std::uint32_t headerLimit_;
    std::size_t trailerBytes_ = 0;
};

using requestParser = boundedParser<true>;
using responseParser = boundedParser<false>;

namespace detail {

inline std::string_view held(const boost::beast::flat_buffer& buffer) {
    auto data = buffer.cdata();
    return {static_cast<const char*>(data.data()), data.size()};
}

}  // namespace detail

// Reads the next piece of a message body into `out`, from what the stream
// has now: the error, if any, and the number of bytes placed, which is 0
// only once the body has ended. With nothing there to read it fails with
// would_block, having placed nothing. The stream is read straight into
// `out`, in pieces of its size: less, and a body would arrive in small
// reads; more, and a slow body would hold memory it never uses. `buffer`
// holds only what the head's read brought and framing that waits for its
// end; once emptied it gives its room back. The stream is non-blocking: a
// socket set so, or a tlsStream. A plain function rather than a coroutine,
// as it runs for every piece of every body.
template <class Stream, bool isRequest>
std::pair<boost::system::error_code, std::size_t> readBodyNow(Stream& stream, boost::beast::flat_buffer& buffer,
                                                              boundedParser<isRequest>& parser,
                                                              boost::asio::mutable_buffer out) {
    namespace beasthttp = boost::beast::http;
    auto& body = parser.get().body();
    body.data = out.data();
    body.size = out.size();
    auto delivered = [&] { return out.size() - body.size; };
    // Every framing line and body piece that is there is parsed in one go
    // (reading a header turns this off).
    parser.eager(true);
    boost::system::error_code ec;
    while (!ec && !parser.is_done() && delivered() == 0) {
        // Bytes held from before: what the head's read brought, or framing
        // that waits for its end.
        if (buffer.size() > 0) {
            buffer.consume(parser.put(buffer.data(), ec));
            if (ec == beasthttp::error::need_buffer) ec = {};  // `out` is full
            if (ec != beasthttp::error::need_more) continue;
            if ((ec = parser.checkPending(detail::held(buffer))) || delivered() > 0) break;
        }
        // The stream is read into `out`, behind what waits of the framing
        // (unless that is too much to move), and parsed there.
        auto* room = static_cast<char*>(out.data());
        std::size_t waiting = buffer.size();
        bool inPlace = waiting <= out.size() / 2;
        if (inPlace && waiting > 0) {
            std::memcpy(room, buffer.data().data(), waiting);
            buffer.consume(waiting);
        }
        auto target = inPlace ? boost::asio::buffer(room + waiting, out.size() - waiting) : buffer.prepare(out.size());
        boost::system::error_code readError;
        std::size_t n = stream.read_some(target, readError);
        if (!inPlace) {
            buffer.commit(n);
        } else if (n == 0) {
            buffer.commit(boost::asio::buffer_copy(buffer.prepare(waiting), boost::asio::buffer(room, waiting)));
        } else {
            std::size_t used = parser.put(boost::asio::buffer(room, waiting + n), ec);
            // What is left is framing that waits for its end, or the next
            // message; the body bytes moved to the front, before it.
            std::size_t left = waiting + n - used;
            buffer.commit(boost::asio::buffer_copy(buffer.prepare(left), boost::asio::buffer(room + used, left)));
            if (ec == beasthttp::error::need_more) ec = parser.checkPending(detail::held(buffer));
        }
        if (readError == boost::asio::error::eof) {
            parser.put_eof(ec);
        } else if (readError) {
            ec = readError;
        }
    }
    if (buffer.size() == 0) buffer.shrink_to_fit();
    return {ec, delivered()};
}

// As readBodyNow, but waits for the stream's bytes when it has none. Bytes
// that are already there are read at once, without waiting for the
// completion of an operation: that would come only after every other
// connection ready at the time had run, and many connections that turn
// readable together would all hold their buffers meanwhile.
template <class Stream, bool isRequest>
boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readBodySome(
    Stream& stream, boost::beast::flat_buffer& buffer, boundedParser<isRequest>& parser, boost::asio::mutable_buffer out) {
    for (;;) {
        auto got = readBodyNow(stream, buffer, parser, out);
        if (got.first != boost::asio::error::would_block) co_return got;
        auto [ec] = co_await stream.async_wait(Stream::wait_read, useTuple);
        if (ec) co_return std::pair{ec, std::size_t{0}};
    }
}

}  // namespace lib::http
