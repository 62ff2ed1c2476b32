/*
 * Checks that sendAll delivers its buffers whole and in order over a real loopback connection, and
 * reports an error when the peer resets it. Both ends run as coroutines on one io_context, so the
 * writer has to yield while the reader pauses. The received bytes are then compared with a
 * numbered pattern.
 */
#include "lib/http/io.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using lib::http::useTuple;

struct socketPair {
    tcp::socket writer;
    tcp::socket reader;
};

// A connected pair on loopback, the writer's end non-blocking.
socketPair connectedPair(asio::io_context& io) {
    // Port 0 lets the system pick a free port. The blocking connect can finish before accept is
    // called, because the listening socket queues the connection.
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    tcp::socket writer(io);
    writer.connect(acceptor.local_endpoint());
    tcp::socket reader = acceptor.accept();
    // A blocking write_some on a full socket would stall the only thread, and the reader could
    // never drain it.
    writer.non_blocking(true);
    return {std::move(writer), std::move(reader)};
}

// More than both ends' socket buffers hold: while the reader pauses, the
// writer's socket takes such a piece in parts.
constexpr std::size_t moreThanBuffered = 12 << 20;

// Pieces of unequal sizes whose bytes tell their place, so that a piece
// sent twice, skipped or cut short shows in what arrives.
std::vector<std::string> numberedPieces(const std::vector<std::size_t>& sizes) {
    std::vector<std::string> pieces;
    std::size_t place = 0;
    for (auto size : sizes) {
        std::string piece(size, '\0');
        // The count runs on across pieces: after a piece of 7 bytes (0, 7, ... 42) the next begins
        // with 49. The pattern repeats every 251 bytes.
        for (auto& c : piece) c = static_cast<char>(place++ * 7 % 251);
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

struct sendOutcome {
    // Empty until sendAll returns, which tells a write that hangs from one that succeeds.
    std::optional<boost::system::error_code> ec;
    std::string received;
};

// Sends the pieces with sendAll while the reader waits `readerPause` and then
// reads all there is.
sendOutcome sendPieces(const std::vector<std::string>& pieces, std::chrono::milliseconds readerPause,
                       bool readerLeaves = false) {
    asio::io_context io;
    auto [writer, reader] = connectedPair(io);
    sendOutcome outcome;
    lib::http::bufferList buffers;
    // The buffers only point into the pieces, and bufferList has room for five.
    for (const auto& piece : pieces) buffers.push_back(asio::buffer(piece));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            outcome.ec = co_await lib::http::sendAll(writer, buffers);
            // Closing gives the reader its end of file, without which its read would not finish.
            writer.close();
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer pause(io, readerPause);
            co_await pause.async_wait(useTuple);
            if (readerLeaves) {
                // A zero linger makes close reset the connection, so the waiting write fails.
                reader.set_option(asio::socket_base::linger(true, 0));
                reader.close();
                co_return;
            }
            co_await asio::async_read(reader, asio::dynamic_buffer(outcome.received), useTuple);
        },
        asio::detached);
    // Returns early once both coroutines are done; the limit ends a run that hangs.
    io.run_for(std::chrono::seconds(20));
    return outcome;
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string all;
    for (const auto& piece : pieces) all += piece;
    return all;
}

TEST(SendAll, EveryByteArrivesOnceAndInOrder) {
    struct row {
        const char* name;
        std::vector<std::size_t> sizes;
        std::chrono::milliseconds readerPause;
    };
    const row rows[] = {
        {"taken at once", {7, 300, 1}, std::chrono::milliseconds(0)},
        {"one piece, taken in parts", {moreThanBuffered}, std::chrono::milliseconds(100)},
        {"cut inside a piece, then several left", {7, moreThanBuffered, 1, 65539, 5}, std::chrono::milliseconds(100)},
        {"empty pieces among them", {0, moreThanBuffered, 0, 3, 0}, std::chrono::milliseconds(100)},
    };
    for (const auto& r : rows) {
        auto pieces = numberedPieces(r.sizes);
        auto outcome = sendPieces(pieces, r.readerPause);
        ASSERT_TRUE(outcome.ec) << r.name << ": the write never completed";
        EXPECT_FALSE(*outcome.ec) << r.name << ": " << outcome.ec->message();
        // A plain truth check keeps megabytes of data out of a failure message.
        EXPECT_TRUE(outcome.received == joined(pieces)) << r.name << ": " << outcome.received.size() << " of "
                                                        << joined(pieces).size() << " bytes, or not in order";
    }
}

TEST(SendAll, FailsWhenThePeerLeavesMidWrite) {
    auto pieces = numberedPieces({moreThanBuffered, 5});
    auto outcome = sendPieces(pieces, std::chrono::milliseconds(100), true);
    ASSERT_TRUE(outcome.ec) << "the write never completed";
    EXPECT_TRUE(*outcome.ec);
}

}  // namespace
