// Datagrams through the relay: the extended UDP commands and UDP
// ASSOCIATE, framed both ways.
#include "platform/relay/rsclient_testing.h"

#include <boost/asio/detached.hpp>
#include <fstream>
#include <sstream>

#include "lib/http/io.h"

namespace relay::fixture {
namespace {

using lib::http::useTuple;

// Whether the UDP socket bound to `port` has a datagram waiting, by the
// system's count of the bytes in its receive queue.
bool datagramWaiting(std::uint16_t port) {
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            if (std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16) != port) continue;
            if (std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) > 0) return true;
        }
    }
    return false;
}

// Frames of the extended UDP commands: the request, then frames both ways.
TEST_F(relayTest, ExtendedUDPCommandsCarryFramesBothWays) {
    const std::string frameIn = hex("0003 00000000000000000000FFFF0A000005 0035") + "abc";
    const std::string frameOut = hex("0002 00000000000000000000FFFF0A000005 0035") + "hi";
    for (bool fixedPeer : {true, false}) {
        std::string request = fixedPeer ? hex("05 E2 00 01 0A000005 0035") : hex("05 E3 00 01 00000000 0000");
        auto& relay = relayWith({{3, hex("05 00")}, {10, hex("05 00 00 01 0A010203 0007") + frameIn}});
        portal->answer({portalAnswer::relay(relay.url())});
        auto ns = GetNetstack("peer-1");
        auto got = fixedPeer ? testing::run(io, ns->DialPacket({}, "udp", "10.0.0.5:53"))
                             : testing::run(io, ns->ListenPacket({}, "udp", "0.0.0.0:0"));
        ASSERT_TRUE(got) << lib::errorText(got.error());
        auto& pc = **got;
        EXPECT_EQ(pc.LocalAddr(), asio::ip::udp::endpoint(asio::ip::make_address("10.1.2.3"), 7));
        std::array<std::uint8_t, 64> buffer{};
        auto in = testing::run(io, pc.ReadFrom(buffer));
        ASSERT_TRUE(in) << lib::errorText(in.error());
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + in->n), "abc");
        EXPECT_EQ(in->from, asio::ip::udp::endpoint(asio::ip::make_address("10.0.0.5"), 53));
        const std::string payload = "hi";
        std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
        auto out = fixedPeer ? testing::run(io, pc.Write(bytes))
                             : testing::run(io, pc.WriteTo(bytes, asio::ip::udp::endpoint(asio::ip::make_address("10.0.0.5"), 53)));
        ASSERT_TRUE(out) << lib::errorText(out.error());
        EXPECT_EQ(*out, 2u);
        pc.Close();
        ASSERT_TRUE(relay.closedByClient());
        EXPECT_EQ(relay.received(), hex("05 01 00") + request + frameOut) << "fixed peer: " << fixedPeer;
    }
}

TEST_F(relayTest, AnUnresolvableUDPPeerFailsBeforeTheRelayIsAsked) {
    auto got = testing::run(io, GetNetstack("peer-1")->DialPacket({}, "udp", "no-such-host.invalid:53"));
    ASSERT_FALSE(got);
    EXPECT_TRUE(lib::errorText(got.error()).starts_with("lookup no-such-host.invalid: ")) << lib::errorText(got.error());
    EXPECT_EQ(portal->calls(), 0);
}

// A stand-in for the relay's UDP endpoint: a loopback UDP socket whose port
// the scripted relay's ASSOCIATE reply names.
struct udpPeer {
    explicit udpPeer(asio::io_context& io) : socket(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
    std::string boundReply() const {
        auto port = socket.local_endpoint().port();
        return hex("05 00 00 01 7F000001") + std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
    }
    std::string receive(asio::ip::udp::endpoint& from) {
        std::string in(70000, '\0');
        in.resize(socket.receive_from(asio::buffer(in), from));
        return in;
    }
    asio::ip::udp::socket socket;
};

std::span<const std::uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST_F(relayTest, AnAssociationFramesDatagramsAndChecksTheirSource) {
    asio::io_context udpIO;
    udpPeer relayUDP(udpIO), stranger(udpIO);
    auto& relay = relayWith({{3, hex("05 00")}, {10, relayUDP.boundReply()}});
    openPortalChannel();
    portal->answer({portalAnswer::relay(relay.url())});
    auto before = openDescriptors();
    {
        auto got = testing::run(io, GetNetstack("peer-1")->DialPacket({}, "associate", "10.0.0.5:53"));
        ASSERT_TRUE(got) << lib::errorText(got.error());
        auto& pc = **got;
        EXPECT_EQ(pc.RemoteAddr(), asio::ip::udp::endpoint(asio::ip::make_address("10.0.0.5"), 53));
        auto sent = testing::run(io, pc.Write(bytesOf("xyz")));
        ASSERT_TRUE(sent) << lib::errorText(sent.error());
        EXPECT_EQ(*sent, 3u);
        asio::ip::udp::endpoint client;
        EXPECT_EQ(relayUDP.receive(client), hex("00 00 00 01 0A000005 0035") + "xyz");
        EXPECT_EQ(relay.received(), hex("05 01 00") + hex("05 03 00 01 00000000 0000"));

        std::array<std::uint8_t, 8> buffer{};
        auto readFrom = [&] { return testing::run(io, pc.ReadFrom(buffer)); };
        auto errorOf = [&](const std::string& datagram, udpPeer& from) {
            from.socket.send_to(asio::buffer(datagram), client);
            auto r = readFrom();
            return r ? std::string("read ") + std::to_string(r->n) : lib::errorText(r.error());
        };
        EXPECT_EQ(errorOf(hex("00 00 00 01 0A000005 0035") + "abc", stranger), "bad header");
        EXPECT_EQ(errorOf(hex("00 00"), relayUDP), "bad header");
        EXPECT_EQ(errorOf(hex("00 00 00 01 0A00"), relayUDP), "unexpected EOF");
        EXPECT_EQ(errorOf(hex("00 00 00 09"), relayUDP), "unrecognized address type");
        // Longer than the caller's buffer: cut to it.
        EXPECT_EQ(errorOf(hex("00 00 00 01 0A000005 0035") + "0123456789", relayUDP), "read 8");
        EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "01234567");

        // Read drops what the default target did not send.
        relayUDP.socket.send_to(asio::buffer(hex("00 00 00 01 0A000006 0035") + "other"), client);
        relayUDP.socket.send_to(asio::buffer(hex("00 00 00 01 0A000005 0035") + "mine"), client);
        auto r = testing::run(io, pc.Read(buffer));
        ASSERT_TRUE(r) << lib::errorText(r.error());
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + *r), "mine");

        // The largest payload that fits next to an IPv4 header goes out whole; one more byte is refused.
        std::string big(maxUDPPayload - 10, 'b');
        auto bigSent = testing::run(io, pc.Write(bytesOf(big)));
        ASSERT_TRUE(bigSent) << lib::errorText(bigSent.error());
        EXPECT_EQ(relayUDP.receive(client).size(), maxUDPPayload);
        EXPECT_FALSE(testing::run(io, pc.Write(bytesOf(big + "b"))));
    }
    EXPECT_TRUE(relay.closedByClient()) << "dropping the association closes its control connection";
    EXPECT_TRUE(descriptorsBackTo(before));
}

TEST_F(relayTest, ARelayThatClosesTheControlConnectionEndsTheAssociation) {
    asio::io_context udpIO;
    udpPeer relayUDP(udpIO);
    auto& relay = relayWith({{3, hex("05 00")}, {10, relayUDP.boundReply(), true}});
    openPortalChannel();
    portal->answer({portalAnswer::relay(relay.url())});
    auto before = openDescriptors();
    {
        auto got = testing::run(io, GetNetstack("peer-1")->DialPacket({}, "associate", "10.0.0.5:53"));
        ASSERT_TRUE(got) << lib::errorText(got.error());
        std::array<std::uint8_t, 8> buffer{};
        // The read waits until the relay's hang-up closes the local socket.
        auto r = testing::run(io, (*got)->ReadFrom(buffer));
        ASSERT_FALSE(r);
        EXPECT_FALSE(testing::run(io, (*got)->Write(bytesOf("late"))));
    }
    EXPECT_TRUE(descriptorsBackTo(before));
}

TEST_F(relayTest, AnAssociationRefusedOrNamedByHostFailsAndClosesEverything) {
    struct {
        const char* name;
        std::string reply, want;
    } cases[] = {
        {"refused", hex("05 07 00"), "unknown error Command not supported"},
        {"named by host", hex("05 00 00 03 05") + "relay" + hex("1F90"),
         "the relay named its UDP endpoint \"relay:8080\", not an IP address"},
    };
    for (const auto& c : cases) {
        auto& relay = relayWith({{3, hex("05 00")}, {10, c.reply}});
        portal->answer({portalAnswer::relay(relay.url())});
        auto got = testing::run(io, GetNetstack("peer-1")->DialPacket({}, "associate", "10.0.0.5:53"));
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(lib::errorText(got.error()).ends_with(c.want)) << c.name << ": " << lib::errorText(got.error());
        EXPECT_TRUE(relay.closedByClient()) << c.name;
    }
}

// Sends every datagram back to its sender, with a mark of its own first.
class udpEcho {
public:
    udpEcho(asio::io_context& io, std::string mark)
        : socket_(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)), mark_(std::move(mark)) {
        asio::co_spawn(io, loop(), asio::detached);
    }
    asio::ip::udp::endpoint endpoint() const { return socket_.local_endpoint(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(endpoint().port()); }

private:
    asio::awaitable<void> loop() {
        std::array<char, 2048> in;
        for (;;) {
            asio::ip::udp::endpoint from;
            auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(in), from, useTuple);
            if (ec) co_return;
            std::string out = mark_ + std::string(in.data(), n);
            co_await socket_.async_send_to(asio::buffer(out), from, useTuple);
        }
    }
    asio::ip::udp::socket socket_;
    std::string mark_;
};

class danteTest : public relayTest {
protected:
    void SetUp() override {
        relayTest::SetUp();
        dir_ = std::filesystem::temp_directory_path() / ("relay-dante-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        // Dante implements BIND and UDP ASSOCIATE, which microsocks does not.
        auto started = devbox::startDanteServer(dir_);
        ASSERT_TRUE(started) << lib::errorText(started.error());
        dante.emplace(std::move(*started));
        openPortalChannel();
        portal->answer({portalAnswer::relay("socks5://127.0.0.1:" + std::to_string(dante->port))});
    }
    void TearDown() override {
        dante.reset();
        std::filesystem::remove_all(dir_);
        relayTest::TearDown();
    }

    // A peer that connects to the listener's address and sends the text.
    void connectAndSend(const NetAddr& addr, std::string text) {
        auto split = SplitHostPort(addr.text);
        ASSERT_TRUE(split);
        tcp::socket peer(peers);
        boost::system::error_code ec;
        peer.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), split->second), ec);
        ASSERT_FALSE(ec) << ec.message();
        asio::write(peer, asio::buffer(text), ec);
        peerSockets_.push_back(std::move(peer));
    }

    std::optional<devbox::socksServer> dante;

private:
    std::filesystem::path dir_;
    std::vector<tcp::socket> peerSockets_;
};

TEST_F(danteTest, AListenerAcceptsTwoPeersThroughTheRelay) {
    auto ns = GetNetstack("peer-1");
    auto l = testing::run(io, ns->Listen({}, "tcp", "0.0.0.0:0"));
    ASSERT_TRUE(l) << lib::errorText(l.error());
    for (std::string text : {"first", "second"}) {
        // The first Accept answers Listen's own request; the second makes a new one first.
        NetAddr addr = (*l)->Addr();
        auto accept = (*l)->Accept();
        std::optional<lib::Result<Conn>> conn;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { conn.emplace(co_await std::move(accept)); },
                       asio::detached);
        io.restart();
        while (!conn && text == "second" && (*l)->Addr() == addr) io.run_one();
        if (!conn) connectAndSend((*l)->Addr(), text);
        while (!conn) io.run_one();
        ASSERT_TRUE(*conn) << lib::errorText(conn->error());
        EXPECT_EQ((*conn)->RemoteAddr().Network(), "socks5");
        EXPECT_TRUE((*conn)->RemoteAddr().String().starts_with("127.0.0.1:")) << (*conn)->RemoteAddr().String();
        std::string got(text.size(), '\0');
        asio::read((*conn)->socket, asio::buffer(got));
        EXPECT_EQ(got, text);
    }
}

TEST_F(danteTest, CloseEndsAnAcceptThatWaitsForAPeer) {
    auto before = openDescriptors();
    expectCloseEndsAWaitingAccept();
    EXPECT_TRUE(descriptorsBackTo(before));
}

TEST_F(danteTest, AnAssociationExchangesDatagramsAndReadKeepsToItsTarget) {
    udpEcho echo(peers, "echo:"), other(peers, "other:");
    auto before = openDescriptors();
    {
        auto got = testing::run(io, GetNetstack("peer-1")->DialPacket({}, "associate", echo.address()));
        ASSERT_TRUE(got) << lib::errorText(got.error());
        auto& pc = **got;
        std::array<std::uint8_t, 64> buffer{};
        for (std::string text : {"one", "two"}) {
            ASSERT_TRUE(testing::run(io, pc.Write(bytesOf(text))));
            auto in = testing::run(io, pc.ReadFrom(buffer));
            ASSERT_TRUE(in) << lib::errorText(in.error());
            EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + in->n), "echo:" + text);
            EXPECT_EQ(in->from, echo.endpoint());
        }
        // The other server answers first; Read drops its datagram. "y"
        // goes out once that answer waits at the local socket.
        ASSERT_TRUE(testing::run(io, pc.WriteTo(bytesOf("x"), other.endpoint())));
        auto until = std::chrono::steady_clock::now() + 10s;
        while (!datagramWaiting(pc.LocalAddr().port()) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(datagramWaiting(pc.LocalAddr().port())) << "the other server's answer never came";
        ASSERT_TRUE(testing::run(io, pc.Write(bytesOf("y"))));
        auto n = testing::run(io, pc.Read(buffer));
        ASSERT_TRUE(n) << lib::errorText(n.error());
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + *n), "echo:y");
    }
    EXPECT_TRUE(descriptorsBackTo(before));
}

// The end of the handshake's context may fall anywhere, between two of its
// steps too, where no operation waits to be cancelled. Ended after each
// number of completed turns of the client's executor in turn, it fails the
// handshake at once, though the relay never replies.
TEST(Handshake, AContextThatEndsBetweenAnyTwoStepsEndsIt) {
    for (int turns = 0; turns < 12; ++turns) {
        SCOPED_TRACE("ended after " + std::to_string(turns) + " turns");
        asio::io_context io;
        auto [mine, relay] = testing::socketPair(io);
        // The greeting's answer is there before the greeting goes out.
        asio::write(relay, asio::buffer(hex("05 00")));
        auto x = lib::Context().withCancel();
        std::optional<lib::Result<Address>> outcome;
        asio::co_spawn(
            io,
            [&, &mine = mine]() -> asio::awaitable<void> {
                outcome = co_await handshake(x, mine, SocksCmd::Connect, "10.0.0.5:80");
            },
            asio::detached);
        for (int i = 0; i < turns; ++i) io.poll_one();
        x.cancel();
        // Without the fix a handshake caught between two steps waits for
        // the relay's reply, which never comes.
        while (!outcome && io.run_one_for(5s) > 0) {
        }
        ASSERT_TRUE(outcome);
        ASSERT_FALSE(*outcome);
        EXPECT_TRUE(isTimeout(outcome->error())) << lib::errorText(outcome->error());
    }
}

TEST(RelayEndpoint, TakesTheHostAndPortOfASocksURL) {
    struct {
        std::string url, want;
    } cases[] = {
        {"socks5h://10.1.1.1:1080", "10.1.1.1:1080"},
        {"socks5://10.1.1.1:1080", "10.1.1.1:1080"},
        {"SOCKS5H://Relay.Example:1080", "Relay.Example:1080"},
        {"socks5://user:secret@10.1.1.1:1080", "10.1.1.1:1080"},
        // An "@" in a password that its writer did not encode: the host follows the last one.
        {"socks5://user:p@ss@10.1.1.1:1080", "10.1.1.1:1080"},
        {"socks5://u:pw@203.0.113.9:1080@10.1.1.1:1080/", "10.1.1.1:1080"},
        {"socks5://[fd00::1]:1080", "[fd00::1]:1080"},
        {"socks5://relay.example", "relay.example"},
    };
    for (const auto& c : cases) {
        auto got = relayEndpoint(c.url);
        ASSERT_TRUE(got) << c.url << ": " << lib::errorText(got.error());
        EXPECT_EQ(*got, c.want);
    }
}

}  // namespace
}  // namespace relay::fixture
