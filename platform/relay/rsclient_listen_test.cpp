// Listening through the relay (BIND): the exact bytes both ways and every
// failing answer.
#include "platform/relay/rsclient_testing.h"

namespace relay::fixture {
namespace {

TEST_F(relayTest, RefusesNetworksThatCannotListen) {
    auto ns = GetNetstack("peer-1");
    auto listen = [&](std::string network) {
        auto got = testing::run(io, ns->Listen({}, network, "127.0.0.1:0"));
        return got ? std::string("listening") : lib::errorText(got.error());
    };
    auto listenPacket = [&](std::string network) {
        auto got = testing::run(io, ns->ListenPacket({}, network, "127.0.0.1:0"));
        return got ? std::string("listening") : lib::errorText(got.error());
    };
    EXPECT_EQ(listen("unix"), "unsupported network \"unix\"");
    EXPECT_EQ(listen("udp6"), "unsupported network \"udp6\"");
    EXPECT_EQ(listenPacket("tcp"), "unsupported network \"tcp\"");
    EXPECT_EQ(portal->calls(), 0) << "refusing contacts nothing";
}

// A relay that answers a BIND at once and then, as a peer connects, with the
// peer's address followed by the peer's bytes.
TEST_F(relayTest, AListenerAcceptsThePeerNamedByTheSecondReply) {
    auto& relay = relayWith({{3, hex("05 00")},
                             {10, hex("05 00 00 01 0A010203 1F90") + hex("05 00 00 01 0A000009 3039") + "hello"}});
    portal->answer({portalAnswer::relay(relay.url())});
    auto l = testing::run(io, GetNetstack("peer-1")->Listen({}, "tcp", "0.0.0.0:0"));
    ASSERT_TRUE(l) << lib::errorText(l.error());
    EXPECT_EQ((*l)->Addr(), (NetAddr{"tcp", "10.1.2.3:8080"}));
    auto conn = testing::run(io, (*l)->Accept());
    ASSERT_TRUE(conn) << lib::errorText(conn.error());
    EXPECT_EQ(conn->RemoteAddr(), (NetAddr{"socks5", "10.0.0.9:12345"}));
    EXPECT_EQ(conn->LocalAddr(), (NetAddr{"tcp", "10.1.2.3:8080"}));
    std::string got(5, '\0');
    asio::read(conn->socket, asio::buffer(got));
    EXPECT_EQ(got, "hello");
    EXPECT_EQ(relay.connections(), 1) << "the first Accept takes the connection of Listen's request";
    conn->socket.close();
    ASSERT_TRUE(relay.closedByClient());
    EXPECT_EQ(relay.received(), hex("05 01 00") + hex("05 02 00 01 00000000 0000"));
}

TEST_F(relayTest, ACustomListenerAsksForItsCustomAddressEveryTime) {
    const std::string name = NewCustomAddress("mesh", "node-7:9000").fqdn;
    const std::string request =
        hex("05 02 00 03") + std::string(1, static_cast<char>(name.size())) + name + hex("0000");
    auto& relay = relayWith({{3, hex("05 00")},
                             {request.size(), hex("05 00 00 01 0A010203 1F90") + hex("05 00 00 01 0A000009 3039")}});
    portal->answer({portalAnswer::relay(relay.url())});
    auto l = testing::run(io, GetNetstack("peer-1")->Listen({}, "mesh", "node-7:9000"));
    ASSERT_TRUE(l) << lib::errorText(l.error());
    EXPECT_EQ((*l)->Addr(), (NetAddr{"socks5", "10.1.2.3:8080"}));
    for (int i = 0; i < 2; ++i) {
        auto conn = testing::run(io, (*l)->Accept());
        ASSERT_TRUE(conn) << lib::errorText(conn.error());
        conn->socket.close();
        ASSERT_TRUE(relay.closedByClient(i));
        EXPECT_EQ(relay.received(i), hex("05 01 00") + request) << "request " << i;
    }
}

TEST_F(relayTest, EveryBadBindAnswerFailsWithItsErrorAndLeavesNothingOpen) {
    openPortalChannel();
    struct {
        const char* name;
        std::vector<step> script;
        std::string listenError, acceptError;
    } cases[] = {
        {"first reply refused", {{3, hex("05 00")}, {10, hex("05 05 00")}}, "unknown error connection refused", ""},
        {"first reply cut short", {{3, hex("05 00")}, {10, hex("05 00 00 01 0A"), true}}, "unexpected EOF", ""},
        {"second reply refused", {{3, hex("05 00")}, {10, hex("05 00 00 01 0A010203 1F90 05 05 00")}}, "",
         "unknown error connection refused"},
        {"second reply of another version", {{3, hex("05 00")}, {10, hex("05 00 00 01 0A010203 1F90 04 00 00")}}, "",
         "unexpected protocol version 4"},
        {"hang-up before the second reply", {{3, hex("05 00")}, {10, hex("05 00 00 01 0A010203 1F90"), true}}, "",
         "EOF"},
        {"second reply with a bad address type",
         {{3, hex("05 00")}, {10, hex("05 00 00 01 0A010203 1F90 05 00 00 07")}}, "", "unrecognized address type"},
    };
    std::vector<scriptedRelay*> relays;
    for (const auto& c : cases) relays.push_back(&relayWith(c.script));
    auto before = openDescriptors();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        portal->answer({portalAnswer::relay(relays[i]->url())});
        auto l = testing::run(io, GetNetstack("peer-1")->Listen({}, "tcp", "0.0.0.0:0"));
        if (!c.listenError.empty()) {
            ASSERT_FALSE(l) << c.name;
            EXPECT_EQ(lib::errorText(l.error()), "socks bind tcp " + relays[i]->address() + "->0.0.0.0:0: " + c.listenError)
                << c.name;
        } else {
            ASSERT_TRUE(l) << c.name << ": " << lib::errorText(l.error());
            auto conn = testing::run(io, (*l)->Accept());
            ASSERT_FALSE(conn) << c.name;
            EXPECT_EQ(lib::errorText(conn.error()), c.acceptError) << c.name;
        }
        EXPECT_TRUE(relays[i]->closedByClient()) << c.name << ": the relay connection must be closed";
    }
    EXPECT_TRUE(descriptorsBackTo(before)) << "open descriptors: " << openDescriptors() << ", before: " << before;
}

TEST_F(relayTest, CloseWakesAWaitingAcceptAndClosesAnUntakenConnection) {
    auto& waiting = relayWith({{3, hex("05 00")}, {10, hex("05 00 00 01 0A010203 1F90")}});
    auto& untaken = relayWith({{3, hex("05 00")}, {10, hex("05 00 00 01 0A010203 1F90")}});
    openPortalChannel();
    portal->answer({portalAnswer::relay(waiting.url())});
    auto before = openDescriptors();
    expectCloseEndsAWaitingAccept();
    EXPECT_TRUE(waiting.closedByClient());
    portal->answer({portalAnswer::relay(untaken.url())});
    {
        auto l = testing::run(io, GetNetstack("peer-1")->Listen({}, "tcp", "0.0.0.0:0"));
        ASSERT_TRUE(l) << lib::errorText(l.error());
        EXPECT_EQ((*l)->Close(), nullptr);
        EXPECT_TRUE(untaken.closedByClient()) << "Close closes the connection no Accept took";
        auto conn = testing::run(io, (*l)->Accept());
        ASSERT_FALSE(conn);
        EXPECT_EQ(lib::errorText(conn.error()), "use of closed network connection");
    }
    EXPECT_TRUE(descriptorsBackTo(before));
}

}  // namespace
}  // namespace relay::fixture
