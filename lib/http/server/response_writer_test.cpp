#include "lib/http/server/response_writer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "lib/http/io.h"
#include "lib/http/server/connection.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using lib::http::useTuple;

struct bodyFilled {
    std::size_t sent = 0;
    std::size_t pieces = 0;
};

// Writes pieces of at most `piece` bytes, each no larger than sendRoom says,
// to a client that reads nothing, until the room is below `least`.
asio::awaitable<bodyFilled> fillFollowingRoom(lib::http::ResponseWriter& w, asio::io_context& io, std::size_t piece,
                                               std::size_t least) {
    bodyFilled filled;
    std::string bytes(piece, 'x');
    for (;;) {
        std::size_t room = w.sendRoom();
        if (room < least) break;
        std::size_t n = std::min(room, piece);
        // Called only before a wait, which a client that reads nothing never
        // ends: the fill then never returns.
        auto err = co_await w.write(std::string_view(bytes).substr(0, n), [&io] { io.stop(); });
        EXPECT_FALSE(err) << lib::errorText(err);
        filled.sent += n;
        ++filled.pieces;
    }
    co_return filled;
}

// A copy reads no more than sendRoom says, so that what it read never waits
// in its buffer for a client that takes nothing: the room must stay below
// what the connection takes, the header's and the framing's bytes included,
// piece after piece, until the connection is full.
TEST(ResponseWriter, SendRoomIsNeverMoreThanTheConnectionTakes) {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    // A small receive buffer: the connection fills after a few pieces.
    client.set_option(asio::socket_base::receive_buffer_size(64 << 10));
    auto conn = std::make_shared<lib::http::detail::connection>(acceptor.accept(), std::chrono::seconds(1));
    lib::http::Request request;
    request.method = "GET";
    // With no length declared, each piece goes out framed as a chunk.
    lib::http::ResponseWriter w(conn, request);

    constexpr std::size_t piece = 64 << 10, least = 16 << 10;
    std::optional<bodyFilled> filled;
    std::string received;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            filled = co_await fillFollowingRoom(w, io, piece, least);
            // What the client then reads is every byte that went out.
            conn->socket.shutdown(tcp::socket::shutdown_send);
            co_await asio::async_read(client, asio::dynamic_buffer(received), useTuple);
        },
        asio::detached);
    io.run_for(std::chrono::seconds(20));

    ASSERT_TRUE(filled) << "a write waited for the client or never completed";
    // Filled well past the client's own buffer: the loop ended on a full
    // connection, not on a room that was wrong the other way.
    EXPECT_GT(filled->sent, std::size_t{256} << 10);
    EXPECT_GT(filled->pieces, 4u);
    auto headEnd = received.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << "no head reached the client";
    std::size_t data = 0;
    for (std::size_t at = headEnd + 4; at < received.size();) {
        std::size_t size = std::strtoul(received.c_str() + at, nullptr, 16);
        at = received.find("\r\n", at) + 2 + size + 2;
        data += size;
    }
    EXPECT_EQ(data, filled->sent);
}

}  // namespace
