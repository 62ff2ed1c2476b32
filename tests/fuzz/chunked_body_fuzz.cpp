// A chunked body as the server reads a request's and the client an
// answer's: the input's bytes after the head, handed over in pieces whose
// sizes the input picks, read in pieces of a size it picks too. Checked at
// every read of the stream: the bytes the parser's buffer holds stay within
// the framing's limits (a size line, a trailer and the lines around it). A
// body read to its end is the one Beast's own parser, given all the bytes at
// once into a string, makes of them: the body is parsed where it was read,
// its framing squeezed out, and nothing may be lost, doubled or misplaced.
//
// Input: one byte of options, then the body. Options: bit 0 reads an answer
// instead of a request; bits 1-3 pick the reader's piece size; bits 4-7 the
// size of the stream's pieces (a multiple of 61 bytes, or all at once).
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lib/http/bounded_parser.h"
#include "lib/http/stream_testing.h"

namespace {

namespace asio = boost::asio;

// Small, so that short inputs reach the trailer's limit.
constexpr std::uint32_t headerLimit = 2048;
constexpr std::size_t pieceSizes[] = {1, 7, 100, 1024, 4096, 16384, 65536, 3};

// The input as a non-blocking stream, checking the reader's buffer each
// time it is read. After every second piece it has nothing until it has
// been waited for, so that a body read stops and starts again with framing
// held in between.
class inputStream {
public:
    using executor_type = asio::io_context::executor_type;
    enum wait_type { wait_read };

    inputStream(asio::io_context& io, std::string bytes, std::size_t piece, const boost::beast::flat_buffer& held,
                std::size_t bound)
        : io_(io), bytes_(std::move(bytes)), piece_(piece), held_(held), bound_(bound) {}

    executor_type get_executor() { return io_.get_executor(); }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        if (mustWait_) {
            ec = asio::error::would_block;
            return 0;
        }
        std::size_t n = readPiece(buffers, ec);
        mustWait_ = n > 0 && ++pieces_ % 2 == 0;
        return n;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        boost::system::error_code ec;
        std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                boost::system::error_code ec;
                std::size_t n = readPiece(b, ec);
                asio::post(io_, [handler = std::move(handler), ec, n]() mutable { handler(ec, n); });
            },
            token, buffers);
    }
    template <class Token>
    auto async_wait(wait_type, Token&& token) {
        mustWait_ = false;
        return lib::http::testing::readableAtOnce(io_, std::forward<Token>(token));
    }

private:
    template <class Buffers>
    std::size_t readPiece(const Buffers& buffers, boost::system::error_code& ec) {
        asio::mutable_buffer room = *asio::buffer_sequence_begin(buffers);
        if (held_.size() > bound_) std::abort();
        if (used_ == bytes_.size()) {
            ec = asio::error::eof;
            return 0;
        }
        std::size_t n = std::min({room.size(), piece_, bytes_.size() - used_});
        std::memcpy(room.data(), bytes_.data() + used_, n);
        used_ += n;
        ec = {};
        return n;
    }

    asio::io_context& io_;
    std::string bytes_;
    std::size_t piece_;
    std::size_t used_ = 0;
    std::size_t pieces_ = 0;
    bool mustWait_ = false;
    const boost::beast::flat_buffer& held_;
    std::size_t bound_;
};

// The body Beast's parser makes of the whole message, if it takes it.
template <bool isRequest>
std::optional<std::string> referenceBody(const std::string& message) {
    boost::beast::http::parser<isRequest, boost::beast::http::string_body> parser;
    parser.header_limit(headerLimit);
    parser.body_limit(boost::none);
    parser.eager(true);
    boost::system::error_code ec;
    std::size_t used = parser.put(asio::buffer(message), ec);
    if (!ec && !parser.is_done() && used == message.size()) parser.put_eof(ec);
    if (ec || !parser.is_done()) return std::nullopt;
    return parser.get().body();
}

template <bool isRequest>
asio::awaitable<void> readBody(inputStream& stream, boost::beast::flat_buffer& buffer, std::size_t readSize,
                               const std::string& message) {
    lib::http::boundedParser<isRequest> parser(headerLimit);
    auto [ec, n] = co_await boost::beast::http::async_read_header(stream, buffer, parser, lib::http::useTuple);
    if (ec) co_return;
    std::vector<char> out(readSize);
    std::string body;
    for (;;) {
        auto [bodyError, got] = co_await lib::http::readBodySome(stream, buffer, parser, asio::buffer(out));
        body.append(out.data(), got);
        if (bodyError) co_return;
        if (got == 0) break;
    }
    auto reference = referenceBody<isRequest>(message);
    if (!reference || *reference != body) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool answer = data[0] & 1;
    const std::size_t readSize = pieceSizes[(data[0] >> 1) & 7];
    const std::size_t streamPiece = (data[0] >> 4) == 0 ? SIZE_MAX : (data[0] >> 4) * 61;
    std::string head = answer ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                              : "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

    asio::io_context io;
    boost::beast::flat_buffer buffer;
    // Whenever the stream is read, the buffer holds at most a head, or the
    // framing that waits for its end.
    const std::size_t bound = lib::http::requestParser::framingLimit(headerLimit);
    const std::string message = head + body;
    inputStream stream(io, message, streamPiece, buffer, bound);
    if (answer) {
        asio::co_spawn(io, readBody<false>(stream, buffer, readSize, message), asio::detached);
    } else {
        asio::co_spawn(io, readBody<true>(stream, buffer, readSize, message), asio::detached);
    }
    io.run();
    return 0;
}
