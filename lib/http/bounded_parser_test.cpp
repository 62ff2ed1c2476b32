#include "lib/http/bounded_parser.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <deque>
#include <optional>
#include <string>

#include "lib/http/stream_testing.h"

namespace {

namespace asio = boost::asio;
namespace beasthttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Small enough that a trailer can pass it cheaply.
constexpr std::uint32_t headerLimit = 8192;

struct bodyOutcome {
    boost::system::error_code ec;
    std::string body;
    std::string trailer;  // "name: value" of the trailer's fields, one a line
};

// Sends a chunked request whose body is `framing`, ends the input, and reads
// the body as the server does.
bodyOutcome readChunkedBody(const std::string& framing) {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    tcp::socket writer(io);
    writer.connect(acceptor.local_endpoint());
    tcp::socket reader = acceptor.accept();
    reader.non_blocking(true);
    std::string message = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + framing;

    std::optional<bodyOutcome> outcome;
    auto write = [&]() -> asio::awaitable<void> {
        co_await asio::async_write(writer, asio::buffer(message), lib::http::useTuple);
        writer.shutdown(tcp::socket::shutdown_send);
    };
    auto read = [&]() -> asio::awaitable<void> {
        boost::beast::flat_buffer buffer;
        lib::http::requestParser parser(headerLimit);
        bodyOutcome got;
        std::tie(got.ec, std::ignore) = co_await beasthttp::async_read_header(reader, buffer, parser, lib::http::useTuple);
        char piece[16384];
        while (!got.ec) {
            auto [ec, n] = co_await lib::http::readBodySome(reader, buffer, parser, asio::buffer(piece));
            got.ec = ec;
            got.body.append(piece, n);
            if (n == 0) break;
        }
        for (const auto& f : parser.get().base()) {
            if (f.name_string() != "Host" && f.name_string() != "Transfer-Encoding") {
                got.trailer += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
            }
        }
        outcome = std::move(got);
    };
    asio::co_spawn(io, write(), asio::detached);
    asio::co_spawn(io, read(), asio::detached);
    io.run();
    return *outcome;
}

// A size line of `length` bytes (size 1 and an extension), and its chunk.
std::string line(std::size_t length) {
    std::string text(length, 'e');
    text.replace(0, 2, "1;");
    return text + "\r\nx\r\n";
}
std::string trailer(std::size_t valueLength) { return "0\r\nX-T: " + std::string(valueLength, 't') + "\r\n\r\n"; }

TEST(BoundedParser, ChunkFramingIsHeldToItsLimits) {
    const std::size_t lineLimit = lib::http::maxChunkLineBytes;
    // A trailer line's bytes: "X-T: ", the value and its line end.
    const std::size_t trailerValueLimit = headerLimit - 7;
    struct testCase {
        const char* name;
        std::string framing;
        boost::system::error_code ec;
        std::string body;
        std::string trailer;
    };
    const testCase cases[] = {
        {"plain", "2\r\nok\r\n0\r\n\r\n", {}, "ok", ""},
        {"size line at its limit", line(lineLimit) + "0\r\n\r\n", {}, "x", ""},
        {"size line past its limit", line(lineLimit + 1) + "0\r\n\r\n", beasthttp::error::bad_chunk, "", ""},
        {"last line past its limit", "0;" + std::string(lineLimit, 'e') + "\r\n\r\n", beasthttp::error::bad_chunk, "", ""},
        // Never ended: what could still be the line is held to the limit
        // and its line end.
        {"unended line at its limit", "1;" + std::string(lineLimit - 1, 'e'), beasthttp::error::partial_message, "", ""},
        {"unended line past its limit", "1;" + std::string(lineLimit, 'e'), beasthttp::error::bad_chunk, "", ""},
        {"trailer at its limit", "2\r\nok\r\n" + trailer(trailerValueLimit), {}, "ok",
         "X-T: " + std::string(trailerValueLimit, 't') + "\n"},
        {"trailer past its limit", "2\r\nok\r\n" + trailer(trailerValueLimit + 1), beasthttp::error::header_limit, "ok", ""},
        {"unended trailer past the limit", "2\r\nok\r\n0\r\nX-T: " + std::string(headerLimit + lineLimit, 't'),
         beasthttp::error::header_limit, "ok", ""},
    };
    for (const auto& c : cases) {
        auto got = readChunkedBody(c.framing);
        EXPECT_EQ(got.ec, c.ec) << c.name << ": " << got.ec.message();
        EXPECT_EQ(got.body, c.body) << c.name;
        EXPECT_EQ(got.trailer, c.trailer) << c.name;
    }
}

// A non-blocking stream that brings the given pieces one at a time, with
// nothing to read between them until it has been waited for.
class piecewiseStream {
public:
    enum wait_type { wait_read };

    piecewiseStream(asio::io_context& io, std::deque<std::string> pieces) : io_(io), pieces_(std::move(pieces)) {}

    std::size_t read_some(asio::mutable_buffer room, boost::system::error_code& ec) {
        ec = {};
        if (mustWait_) ec = asio::error::would_block;
        else if (pieces_.empty()) ec = asio::error::eof;
        if (ec) return 0;
        std::size_t n = asio::buffer_copy(room, asio::buffer(pieces_.front()));
        pieces_.front().erase(0, n);
        if (pieces_.front().empty()) {
            pieces_.pop_front();
            mustWait_ = true;
        }
        return n;
    }

    template <class Token>
    auto async_wait(wait_type, Token&& token) {
        mustWait_ = false;
        return lib::http::testing::readableAtOnce(io_, std::forward<Token>(token));
    }

private:
    asio::io_context& io_;
    std::deque<std::string> pieces_;
    bool mustWait_ = false;
};

// Framing cut anywhere, with a wait before the rest comes, is kept whole
// across the wait: what waits of a size line or a trailer is neither lost
// nor read twice, whether the reader's room can take it or not.
TEST(BoundedParser, FramingCutByAWaitIsKept) {
    const std::string framing = "5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\nX-T: v\r\n\r\n";
    for (std::size_t room : {std::size_t{16384}, std::size_t{4}}) {
        for (std::size_t cut = 1; cut < framing.size(); ++cut) {
            asio::io_context io;
            piecewiseStream stream(io, {framing.substr(0, cut), framing.substr(cut)});
            lib::http::requestParser parser(headerLimit);
            boost::system::error_code ec;
            std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
            parser.put(asio::buffer(head), ec);
            ASSERT_TRUE(!ec && parser.is_header_done()) << ec.message();
            std::string body;
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    boost::beast::flat_buffer buffer;
                    std::string piece(room, '\0');
                    for (;;) {
                        auto [readError, n] =
                            co_await lib::http::readBodySome(stream, buffer, parser, asio::buffer(piece));
                        body.append(piece, 0, n);
                        if ((ec = readError) || n == 0) break;
                    }
                },
                asio::detached);
            io.run();
            EXPECT_FALSE(ec) << "cut at " << cut << ", room " << room << ": " << ec.message();
            EXPECT_EQ(body, "helloabc") << "cut at " << cut << ", room " << room;
            EXPECT_EQ(parser.get()["X-T"], "v") << "cut at " << cut << ", room " << room;
        }
    }
}

}  // namespace
