#include "platform/relay/udp_bind_conn.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "platform/relay/relay_testing.h"
#include "platform/relay/stream.h"

namespace relay {
namespace {

using testing::hex;
namespace asio = boost::asio;
using asio::ip::udp;

// The span only views the caller's characters, so the string must outlive the whole operation it
// is passed to, not just the call that starts it.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

udp::endpoint endpoint(const char* ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

TEST(UDPFrame, WritesTheHeaderThenThePayload) {
    asio::io_context io;
    auto [w, r] = testing::socketPair(io);
    auto n = testing::run(io, udpWriteTo(w, bytesOf("abc"), endpoint("192.168.1.2", 53)));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3u);
    // An empty payload still produces a frame, a header with length 0. The address uses all 16
    // bytes and the port is the largest its two bytes can hold.
    auto n6 = testing::run(io, udpWriteTo(w, bytesOf(""), endpoint("2001:db8::7", 65535)));
    ASSERT_TRUE(n6);
    std::string want = hex("0003 00000000000000000000FFFF C0A80102 0035") + "abc" +
                       hex("0000 20010DB8000000000000000000000007 FFFF");
    std::string got(want.size(), '\0');
    // Reads exactly 43 bytes: 20 + 3 for the first frame and 20 + 0 for the second.
    asio::read(r, asio::buffer(got));
    EXPECT_EQ(got, want);
}

TEST(UDPFrame, RefusesAPayloadTheLengthFieldCannotHold) {
    asio::io_context io;
    auto [w, r] = testing::socketPair(io);
    // One byte more than 65535, the largest value of the 2-byte length; cut to 16 bits, it would
    // be announced as 0.
    std::string big(65536, 'x');
    auto n = testing::run(io, udpWriteTo(w, bytesOf(big), endpoint("10.0.0.5", 53)));
    EXPECT_FALSE(n);
    // Closing the write end lets the read below finish at end of stream instead of blocking for a
    // byte that never comes.
    w.close();
    boost::system::error_code ec;
    char byte;
    EXPECT_EQ(asio::read(r, asio::buffer(&byte, 1), ec), 0u) << "nothing may be written";
}

TEST(UDPFrame, ReadsTheSenderAndThePayload) {
    asio::io_context io;
    std::string frame = hex("0003 00000000000000000000FFFF C0A80102 0035") + "abc";
    // Two identical frames back to back, so a read that took too many or too few bytes would spoil
    // the second one.
    auto stream = testing::streamOf(io, frame + frame);

    // A buffer under the header size fails before anything is read...
    std::vector<std::uint8_t> small(19);
    auto early = testing::run(io, udpReadFrom(stream, small));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), shortBufferError());

    // ...so the whole frame is still there for a big enough buffer.
    std::vector<std::uint8_t> buffer(64);
    auto got = testing::run(io, udpReadFrom(stream, buffer));
    ASSERT_TRUE(got) << lib::errorText(got.error());
    EXPECT_EQ(got->n, 3u);
    EXPECT_EQ(got->from, endpoint("192.168.1.2", 53));
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 3), "abc");

    auto again = testing::run(io, udpReadFrom(stream, buffer));
    ASSERT_TRUE(again);
    // The stream ends exactly between two frames, which is reported as a plain end of stream.
    auto end = testing::run(io, udpReadFrom(stream, buffer));
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), eofError());
}

TEST(UDPFrame, APayloadThatDoesNotFitIsSkippedWhole) {
    asio::io_context io;
    // The refused payload is a well-formed frame of its own: read as a
    // header, it would name 10.6.6.6:666 as the next frame's sender.
    std::string forged = hex("0000 00000000000000000000FFFF 0A060606 029A");
    std::string next = hex("0002 00000000000000000000FFFF C0A80102 0035") + "ok";
    // The length 0x0015 is 21: the 20 forged bytes plus "!". A 20-byte buffer passes the
    // header-size check yet is one byte too small for this payload, so the refusal comes after the
    // header has been consumed. The reader must then discard all 21 bytes, or the next read would
    // start at the forged header.
    auto stream = testing::streamOf(io, hex("0015 00000000000000000000000000000001 0035") + forged + "!" + next);
    std::vector<std::uint8_t> buffer(20);
    auto got = testing::run(io, udpReadFrom(stream, buffer));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), shortBufferError());
    auto after = testing::run(io, udpReadFrom(stream, buffer));
    ASSERT_TRUE(after) << lib::errorText(after.error());
    EXPECT_EQ(after->from, endpoint("192.168.1.2", 53));
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(after->n)), "ok");
}

// Member order matters: the sockets need io, peer refers into the pair, and conn takes the pair's
// first socket, so each must be declared after what it uses. Destruction runs the other way, with
// io last.
struct bindConnFixture : ::testing::Test {
    asio::io_context io;
    std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> sockets = testing::socketPair(io);
    asio::ip::tcp::socket& peer = sockets.second;
    UDPBindConn conn{std::move(sockets.first), endpoint("10.9.9.9", 4000), endpoint("10.0.0.5", 53)};
};

TEST(UDPBindConn, ConcurrentWritesNeverInterleaveTheirFrames) {
    asio::io_context io;
    auto [mine, peer] = testing::socketPair(io);
    // A send buffer far smaller than a frame, so that each write needs
    // several system calls with waits between them: on loopback, with the
    // system's defaults, a frame would go out in one.
    mine.set_option(asio::socket_base::send_buffer_size(4096));
    UDPBindConn conn{std::move(mine), endpoint("10.9.9.9", 4000), endpoint("10.0.0.5", 53)};
    std::string a(60000, 'a'), b(60000, 'b');
    auto writer = [&conn](std::string payload) -> asio::awaitable<void> {
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(co_await conn.Write(bytesOf(payload)));
    };
    asio::co_spawn(io, writer(a), asio::detached);
    asio::co_spawn(io, writer(b), asio::detached);
    auto reader = [&peer]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> payloads;
        std::vector<std::uint8_t> buffer(65535);
        for (int i = 0; i < 8; ++i) {
            auto got = co_await udpReadFrom(peer, buffer);
            if (!got) break;
            EXPECT_EQ(got->from, endpoint("10.0.0.5", 53));
            payloads.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(got->n));
        }
        co_return payloads;
    };
    auto payloads = testing::run(io, reader());
    ASSERT_EQ(payloads.size(), 8u);
    for (const auto& p : payloads) EXPECT_TRUE(p == a || p == b);
}

TEST_F(bindConnFixture, ReadsWhatThePeerFramed) {
    testing::run(io, udpWriteTo(peer, bytesOf("hello"), endpoint("10.0.0.6", 1234)));
    std::vector<std::uint8_t> buffer(100);
    auto got = testing::run(io, conn.ReadFrom(buffer));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->from, endpoint("10.0.0.6", 1234));
    EXPECT_EQ(got->n, 5u);
    EXPECT_EQ(conn.LocalAddr(), endpoint("10.9.9.9", 4000));
    EXPECT_EQ(conn.RemoteAddr(), endpoint("10.0.0.5", 53));
}

TEST(UDPBindConn, WriteWithoutAFixedPeerFailsAndWritesNothing) {
    asio::io_context io;
    auto [mine, peer] = testing::socketPair(io);
    auto conn = NewUDPBindConn(std::move(mine), endpoint("10.9.9.9", 4000), std::nullopt);
    EXPECT_FALSE(testing::run(io, conn->Write(bytesOf("x"))));
    // Closing comes before the read so that end of stream with zero bytes proves the failed write
    // sent nothing, not even a header.
    EXPECT_EQ(conn->Close(), nullptr);
    char byte;
    boost::system::error_code ec;
    EXPECT_EQ(asio::read(peer, asio::buffer(&byte, 1), ec), 0u);
    EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(bindConnFixture, AReadDeadlineEndsAWaitingRead) {
    std::vector<std::uint8_t> buffer(100);
    // A deadline already in the past must fail a read that starts after it was set.
    conn.SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
    auto passed = testing::run(io, conn.ReadFrom(buffer));
    ASSERT_FALSE(passed);
    EXPECT_TRUE(isTimeout(passed.error()));

    // A read that is already waiting fails as soon as a past deadline is set.
    conn.SetReadDeadline(std::nullopt);
    auto setLater = [this]() -> asio::awaitable<void> {
        // The 20 ms give the read below time to start and suspend; SetDeadline then has to reach
        // it through the combined setter.
        asio::steady_timer timer(io, std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::use_awaitable);
        conn.SetDeadline(std::chrono::steady_clock::now());
    };
    asio::co_spawn(io, setLater(), asio::detached);
    auto cut = testing::run(io, conn.ReadFrom(buffer));
    ASSERT_FALSE(cut);
    EXPECT_EQ(lib::errorText(cut.error()), "i/o timeout");

    // Without a deadline, reads work again.
    conn.SetDeadline(std::nullopt);
    testing::run(io, udpWriteTo(peer, bytesOf("ok"), endpoint("10.0.0.5", 53)));
    auto got = testing::run(io, conn.Read(buffer));
    ASSERT_TRUE(got) << lib::errorText(got.error());
    EXPECT_EQ(*got, 2u);
}

// A read deadline that passes inside a frame: the frame's header is
// finished by the next read, or the rest of its payload skipped, so that the
// next frame is read whole and from its own header.
TEST(UDPBindConn, AReadCutOffInsideAFrameLeavesTheNextFrameWhole) {
    const std::string payload = hex("0000 00000000000000000000FFFF 0A060606 029A") + "!";  // 21 bytes, header-shaped
    const std::string cutFrame = hex("0015 00000000000000000000FFFF 0A000005 0035") + payload;
    const std::string nextFrame = hex("0002 00000000000000000000FFFF C0A80102 0035") + "ok";
    struct {
        const char* name;
        // 7 is the length plus 5 address bytes, 20 is exactly the header, and 30 is the header
        // plus 10 of the 21 payload bytes.
        std::size_t sentBeforeDeadline;  // of cutFrame
        std::size_t buffer;
        // What the read after the deadline gets: the cut frame when its
        // header was not yet whole, else the next frame.
        std::string want;
        udp::endpoint from;
    } cases[] = {
        {"inside the header", 7, 100, payload, endpoint("10.0.0.5", 53)},
        {"after the header", 20, 100, "ok", endpoint("192.168.1.2", 53)},
        {"inside the payload", 30, 100, "ok", endpoint("192.168.1.2", 53)},
        {"skipping a payload too big for the buffer", 30, 20, "ok", endpoint("192.168.1.2", 53)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto [mine, peer] = testing::socketPair(io);
        UDPBindConn conn{std::move(mine), endpoint("10.9.9.9", 4000), std::nullopt};
        asio::write(peer, asio::buffer(cutFrame.data(), c.sentBeforeDeadline));
        std::vector<std::uint8_t> buffer(c.buffer);
        std::optional<lib::Result<datagram>> cut;
        // The lambda itself is handed over, not the awaitable it returns, so co_spawn keeps its
        // captures alive while the read is suspended.
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { cut = co_await conn.ReadFrom(buffer); }, asio::detached);
        // Once the read has taken what is there and waits for more, the
        // deadline passes.
        while (io.poll() > 0) {
        }
        ASSERT_FALSE(cut);
        conn.SetReadDeadline(std::chrono::steady_clock::now());
        // run_one may block, so the loop stops as soon as the read has its result.
        while (!cut && io.run_one() > 0) {
        }
        ASSERT_TRUE(cut);
        ASSERT_FALSE(*cut);
        EXPECT_TRUE(isTimeout(cut->error())) << lib::errorText(cut->error());

        conn.SetReadDeadline(std::nullopt);
        // Delivers the rest of the cut frame and the next frame in one write. In the cases with 30
        // bytes sent, 11 payload bytes are left over and must be skipped before the header of "ok"
        // is parsed; with 7 sent, the remaining 13 header bytes must be joined to those already
        // read.
        asio::write(peer, asio::buffer(cutFrame.substr(c.sentBeforeDeadline) + nextFrame));
        // Room for either payload, so even the cut frame of the 20-byte case would fit now; it is
        // still skipped, because its header belonged to the read that failed.
        std::vector<std::uint8_t> big(100);
        auto got = testing::run(io, conn.ReadFrom(big));
        ASSERT_TRUE(got) << lib::errorText(got.error());
        EXPECT_EQ(got->from, c.from);
        EXPECT_EQ(std::string(big.begin(), big.begin() + static_cast<long>(got->n)), c.want);
    }
}

}  // namespace
}  // namespace relay
