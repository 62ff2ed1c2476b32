// Dialling through the relay: the portal lookup and its cache, the SOCKS5
// handshake byte for byte, its failures and its time limits.
#include "platform/relay/rsclient_testing.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace relay::fixture {
namespace {

TEST_F(relayTest, DialsThroughARealSocksServerToAnHTTPTarget) {
    portal->answer({portalAnswer::relay(socksURL())});
    auto ns = GetNetstack("peer-1");
    auto conn = dial(*ns, "tcp", target->address());
    ASSERT_TRUE(conn) << lib::errorText(conn.error());
    EXPECT_EQ(testing::run(io, httpGet(conn->socket, target->address())), "200 hello");
    // The stream reports the ends of its connection to the relay.
    EXPECT_EQ(conn->RemoteAddr(), (NetAddr{"tcp", socksURL().substr(std::string("socks5://").size())}));

    auto requests = portal->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].location_type(), portalpb::RemoteSocksRequest::Remote);
    EXPECT_EQ(requests[0].target(), "peer-1");
}

TEST_F(relayTest, AnEmptyClientIDAsksForTheLocalRelay) {
    portal->answer({portalAnswer::relay(socksURL())});
    auto conn = dial(*GetNetstack(""), "tcp", target->address());
    ASSERT_TRUE(conn) << lib::errorText(conn.error());
    auto requests = portal->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].location_type(), portalpb::RemoteSocksRequest::Local);
    EXPECT_EQ(requests[0].target(), "");
}

TEST_F(relayTest, TwoDialsAskThePortalOnce) {
    portal->answer({portalAnswer::relay(socksURL())});
    auto ns = GetNetstack("peer-1");
    for (const char* network : {"tcp", "tcp6"}) {
        auto conn = dial(*ns, network, target->address());
        ASSERT_TRUE(conn) << network << ": " << lib::errorText(conn.error());
        EXPECT_EQ(testing::run(io, httpGet(conn->socket, target->address())), "200 hello");
    }
    EXPECT_EQ(portal->calls(), 1);
}

TEST_F(relayTest, ARefusedRelayAsksThePortalOnceMoreAndFailsOnTheSameEndpoint) {
    auto refused = refusedURL();
    // The same endpoint, even when written with the other scheme.
    portal->answer({portalAnswer::relay(refused), portalAnswer::relay("socks5h" + refused.substr(6))});
    auto local = std::make_shared<countingStack>();
    rsclient ns(local, [](lib::Context ctx) { return portalLookup(std::move(ctx), "peer-1"); });
    auto conn = dial(ns, "tcp", target->address());
    ASSERT_FALSE(conn);
    EXPECT_EQ(lib::errorCode(conn.error()), std::errc::connection_refused) << lib::errorText(conn.error());
    EXPECT_EQ(lib::errorText(conn.error()),
              "dial tcp " + refused.substr(9) + ": connection refused");
    EXPECT_EQ(portal->calls(), 2);
    EXPECT_EQ(local->dials, 1) << "no second dial to the same endpoint";
}

TEST_F(relayTest, ANewEndpointIsTriedOnceAndCached) {
    portal->answer({portalAnswer::relay(refusedURL()), portalAnswer::relay(socksURL())});
    auto local = std::make_shared<countingStack>();
    rsclient ns(local, [](lib::Context ctx) { return portalLookup(std::move(ctx), "peer-1"); });
    auto first = dial(ns, "tcp", target->address());
    ASSERT_TRUE(first) << lib::errorText(first.error());
    EXPECT_EQ(portal->calls(), 2);
    EXPECT_EQ(local->dials, 2);
    auto second = dial(ns, "tcp", target->address());
    ASSERT_TRUE(second) << lib::errorText(second.error());
    EXPECT_EQ(testing::run(io, httpGet(second->socket, target->address())), "200 hello");
    EXPECT_EQ(portal->calls(), 2) << "the new endpoint is cached";
    EXPECT_EQ(local->dials, 3);
}

TEST_F(relayTest, ANewEndpointThatFailsTooGivesItsOwnError) {
    auto first = refusedURL(), second = refusedURL();
    portal->answer({portalAnswer::relay(first), portalAnswer::relay(second)});
    auto local = std::make_shared<countingStack>();
    rsclient ns(local, [](lib::Context ctx) { return portalLookup(std::move(ctx), "peer-1"); });
    auto conn = dial(ns, "tcp", target->address());
    ASSERT_FALSE(conn);
    EXPECT_EQ(lib::errorText(conn.error()), "dial tcp " + second.substr(9) + ": connection refused");
    EXPECT_EQ(local->dials, 2);
    EXPECT_EQ(portal->calls(), 2);
}

TEST_F(relayTest, AFailedRefreshGivesTheFirstDialError) {
    auto refused = refusedURL();
    portal->answer({portalAnswer::relay(refused), portalAnswer::error(grpc::StatusCode::INTERNAL, "portal broke")});
    auto conn = dial(*GetNetstack("peer-1"), "tcp", target->address());
    ASSERT_FALSE(conn);
    EXPECT_EQ(lib::errorText(conn.error()), "dial tcp " + refused.substr(9) + ": connection refused");
    EXPECT_EQ(portal->calls(), 2);
}

TEST_F(relayTest, APortalErrorFailsTheDialAndLeavesTheCacheAlone) {
    portal->answer({portalAnswer::error(grpc::StatusCode::NOT_FOUND, "no such client")});
    auto ns = GetNetstack("peer-1");
    auto conn = dial(*ns, "tcp", target->address());
    ASSERT_FALSE(conn);
    EXPECT_EQ(lib::errorText(conn.error()), "rpc error: code = NotFound desc = no such client");
    auto* rpc = lib::errorAs<rpcError>(conn.error());
    ASSERT_NE(rpc, nullptr);
    EXPECT_EQ(rpc->code(), grpc::StatusCode::NOT_FOUND);

    portal->answer({portalAnswer::relay(socksURL())});
    ASSERT_TRUE(dial(*ns, "tcp", target->address()));
    ASSERT_TRUE(dial(*ns, "tcp", target->address()));
    EXPECT_EQ(portal->calls(), 2);
}

TEST_F(relayTest, AnUnreachablePortalFailsAtOnce) {
    portal.reset();  // nothing listens on the socket any more
    auto start = std::chrono::steady_clock::now();
    auto conn = dial(*GetNetstack("peer-1"), "tcp", target->address());
    ASSERT_FALSE(conn);
    auto* rpc = lib::errorAs<rpcError>(conn.error());
    ASSERT_NE(rpc, nullptr) << lib::errorText(conn.error());
    EXPECT_EQ(rpc->code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the call must not wait for the portal to appear";
}

// The lookup first waits for the portal's connection, which the context does
// not cut short, so its end may fall before the call or during it: either
// way the dial fails with the call's own error, caused by the context's.
TEST_F(relayTest, TheDiallingContextBoundsAPortalThatDoesNotAnswer) {
    portal->answer({portalAnswer::silence()});
    auto ns = GetNetstack("peer-1");
    struct {
        const char* name;
        std::optional<std::chrono::milliseconds> timeout, cancelAfter;
        grpc::StatusCode code;
        lib::Error cause;
    } cases[] = {
        {"deadline during the call", 300ms, {}, grpc::StatusCode::DEADLINE_EXCEEDED,
         lib::Context::deadlineExceededError()},
        {"deadline before the call", 0ms, {}, grpc::StatusCode::DEADLINE_EXCEEDED, lib::Context::deadlineExceededError()},
        {"cancelled during the call", {}, 100ms, grpc::StatusCode::CANCELLED, lib::Context::canceledError()},
        {"cancelled before the call", {}, 0ms, grpc::StatusCode::CANCELLED, lib::Context::canceledError()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lib::Context ctx = c.timeout ? lib::Context().withTimeout(*c.timeout) : lib::Context().withCancel();
        asio::steady_timer later(io);
        if (c.cancelAfter == 0ms) ctx.cancel();
        if (c.cancelAfter > 0ms) {
            later.expires_after(*c.cancelAfter);
            later.async_wait([ctx](auto) { ctx.cancel(); });
        }
        auto conn = dial(*ns, "tcp", target->address(), ctx);
        ASSERT_FALSE(conn);
        auto* rpc = lib::errorAs<rpcError>(conn.error());
        ASSERT_NE(rpc, nullptr) << lib::errorText(conn.error());
        EXPECT_EQ(rpc->code(), c.code);
        EXPECT_EQ(rpc->cause(), c.cause);
        EXPECT_EQ(lib::errorText(conn.error()), c.code == grpc::StatusCode::CANCELLED
                                                    ? "rpc error: code = Canceled desc = context canceled"
                                                    : "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
    }
}

// A burst of lookups asks the portal a limited number at a time; those kept
// waiting end with their context like those under way.
TEST_F(relayTest, ABurstOfLookupsAsksThePortalOnlySoManyAtOnce) {
    portal->answer({portalAnswer::silence()});
    const int burst = static_cast<int>(concurrentLookups) + 36;
    lib::Context ctx = lib::Context().withCancel();
    std::atomic<int> ended = 0, cancelled = 0;
    for (int i = 0; i < burst; ++i) {
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto url = co_await portalLookup(ctx, "peer-1");
            auto* rpc = url ? nullptr : lib::errorAs<rpcError>(url.error());
            if (rpc && rpc->code() == grpc::StatusCode::CANCELLED) ++cancelled;
            ++ended;
        }, asio::detached);
    }
    std::thread client([this] { io.run(); });
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (portal->calls() < static_cast<int>(concurrentLookups) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // Were the rest not held back, they would reach the portal meanwhile.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(portal->calls(), static_cast<int>(concurrentLookups));
    ctx.cancel();
    client.join();
    EXPECT_EQ(ended, burst);
    EXPECT_EQ(cancelled, burst);
}

// The exact exchange: the greeting, the request, and the tunnel that
// follows the reply at once (so the reply must be read to its last byte only).
TEST_F(relayTest, SendsTheWorkedExampleRequestsByteForByte) {
    const std::string customName = NewCustomAddress("TCP", "10.0.0.5:80").fqdn;
    struct {
        std::string network, address, request;
        std::string bound;  // what the reply names
        NetAddr local, remote;
    } cases[] = {
        {"tcp", "10.0.0.5:80", hex("05 01 00 01 0A000005 0050"), hex("01 0A010203 0007"), {}, {}},
        {"tcp4", "nas.lan:443", hex("05 01 00 03 07") + "nas.lan" + hex("01BB"), hex("03 00 0000"), {}, {}},
        {"tcp6", "[::1]:8443", hex("05 01 00 04 00000000000000000000000000000001 20FB"), hex("01 00000000 0000"), {},
         {}},
        // Network names are exact: "TCP" is a custom network.
        {"TCP", "10.0.0.5:80",
         hex("05 01 00 03") + std::string(1, static_cast<char>(customName.size())) + customName + hex("0000"),
         hex("01 0A010203 0007"), NetAddr{"socks5", "10.1.2.3:7"}, NetAddr{"TCP", "10.0.0.5:80"}},
    };
    for (const auto& c : cases) {
        auto& relay = relayWith({{3, hex("05 00")}, {c.request.size(), hex("05 00 00") + c.bound + "tunnel"}});
        portal->answer({portalAnswer::relay(relay.url())});
        auto conn = dial(*GetNetstack("peer-1"), c.network, c.address);
        ASSERT_TRUE(conn) << c.network << ": " << lib::errorText(conn.error());
        std::string tunnel(6, '\0');
        asio::read(conn->socket, asio::buffer(tunnel));
        EXPECT_EQ(tunnel, "tunnel") << c.network;
        if (!c.remote.network.empty()) {
            EXPECT_EQ(conn->LocalAddr(), c.local);
            EXPECT_EQ(conn->RemoteAddr(), c.remote);
        } else {
            EXPECT_EQ(conn->RemoteAddr(), (NetAddr{"tcp", "127.0.0.1:" + std::to_string(relay.port())}));
        }
        conn->socket.close();
        ASSERT_TRUE(relay.closedByClient()) << c.network;
        EXPECT_EQ(relay.received(), hex("05 01 00") + c.request) << c.network;
    }
}

TEST_F(relayTest, EveryBadAnswerFailsWithItsErrorAndClosesTheConnection) {
    struct {
        const char* name;
        std::vector<step> script;
        std::string want;
    } cases[] = {
        {"no acceptable method", {{3, hex("05 FF")}}, "no acceptable authentication methods 255"},
        {"a method that needs credentials", {{3, hex("05 02")}}, "authentication method not supported 2"},
        {"greeting of another version", {{3, hex("04 00")}}, "unexpected protocol version 4"},
        {"refused", {{3, hex("05 00")}, {10, hex("05 05 00")}}, "unknown error connection refused"},
        {"unknown reply code", {{3, hex("05 00")}, {10, hex("05 09 00")}}, "unknown error unknown code: 9"},
        {"reply of another version", {{3, hex("05 00")}, {10, hex("04 00 00")}}, "unexpected protocol version 4"},
        {"bad address type", {{3, hex("05 00")}, {10, hex("05 00 00 02 0000")}}, "unrecognized address type"},
        {"hang-up after the greeting", {{3, "", true}}, "EOF"},
        {"reply cut short", {{3, hex("05 00")}, {10, hex("05 00 00 01 0A"), true}}, "unexpected EOF"},
    };
    openPortalChannel();
    // The relays' listening sockets are open before the count too.
    std::vector<scriptedRelay*> relays;
    for (const auto& c : cases) relays.push_back(&relayWith(c.script));
    auto before = openDescriptors();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        portal->answer({portalAnswer::relay(relays[i]->url())});
        auto conn = dial(*GetNetstack("peer-1"), "tcp", "10.0.0.5:80");
        ASSERT_FALSE(conn) << c.name;
        EXPECT_EQ(lib::errorText(conn.error()), "socks connect tcp " + relays[i]->address() + "->10.0.0.5:80: " + c.want)
            << c.name;
        EXPECT_TRUE(relays[i]->closedByClient()) << c.name << ": the relay connection must be closed";
    }
    EXPECT_TRUE(descriptorsBackTo(before)) << "open descriptors: " << openDescriptors() << ", before: " << before;
}

TEST_F(relayTest, ABadTargetTextFailsBeforeTheRequestIsSent) {
    struct {
        std::string address, want;
    } cases[] = {
        {"nas.lan", "address nas.lan: missing port in address"},
        {"nas.lan:65536", "port number out of range 65536"},
        {std::string(256, 'n') + ":80", "string too long"},
    };
    for (const auto& c : cases) {
        auto& relay = relayWith({{3, hex("05 00")}});
        portal->answer({portalAnswer::relay(relay.url())});
        auto conn = dial(*GetNetstack("peer-1"), "tcp", c.address);
        ASSERT_FALSE(conn) << c.address;
        EXPECT_EQ(lib::errorText(conn.error()), c.want);
        ASSERT_TRUE(relay.closedByClient());
        EXPECT_EQ(relay.received(), hex("05 01 00")) << "nothing after the greeting";
    }
}

TEST_F(relayTest, AHandshakeFailureKeepsTheCachedRelay) {
    auto& relay = relayWith({{3, hex("05 FF")}});
    portal->answer({portalAnswer::relay(relay.url())});
    auto ns = GetNetstack("peer-1");
    EXPECT_FALSE(dial(*ns, "tcp", "10.0.0.5:80"));
    EXPECT_FALSE(dial(*ns, "tcp", "10.0.0.5:80"));
    EXPECT_EQ(portal->calls(), 1) << "only a failed connection to the relay asks the portal again";
    EXPECT_EQ(relay.connections(), 2);
}

TEST_F(relayTest, AContextWithFiveSecondsLeftBoundsAStalledHandshake) {
    auto& relay = relayWith({{3, ""}});  // reads the greeting and never answers
    portal->answer({portalAnswer::relay(relay.url())});
    auto start = std::chrono::steady_clock::now();
    auto conn = dial(*GetNetstack("peer-1"), "tcp", "10.0.0.5:80", lib::Context().withTimeout(5s));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(conn);
    EXPECT_TRUE(isTimeout(conn.error())) << lib::errorText(conn.error());
    EXPECT_EQ(lib::errorText(conn.error()).substr(0, 9), "read tcp ");
    EXPECT_TRUE(lib::errorText(conn.error()).ends_with(": i/o timeout"));
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 30s) << "the caller's 5 seconds, not the relay client's 60, bound the handshake";
    EXPECT_TRUE(relay.closedByClient());
}

TEST_F(relayTest, ACancelledContextCutsOffAStalledHandshake) {
    auto& relay = relayWith({{3, hex("05 00")}, {10, ""}});  // stalls before its reply
    portal->answer({portalAnswer::relay(relay.url())});
    auto ctx = lib::Context().withCancel();
    // Cancelled once the relay has the request, however long that takes.
    asio::co_spawn(
        io,
        [&relay, ctx]() -> asio::awaitable<void> {
            while (relay.connections() == 0 || relay.received().size() < 13) {
                asio::steady_timer pause(co_await asio::this_coro::executor, 10ms);
                co_await pause.async_wait(asio::use_awaitable);
            }
            ctx.cancel();
        },
        asio::detached);
    auto conn = dial(*GetNetstack("peer-1"), "tcp", "10.0.0.5:80", ctx);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(isTimeout(conn.error())) << lib::errorText(conn.error());
    auto* timeout = lib::errorAs<lib::errorValue>(conn.error());
    ASSERT_NE(timeout, nullptr);
    ASSERT_NE(timeout->cause(), nullptr);
    EXPECT_EQ(timeout->cause()->cause(), lib::Context::canceledError());
    EXPECT_TRUE(relay.closedByClient());
    EXPECT_EQ(relay.received().size(), 13u) << "the request went out before the relay stalled";
}

TEST_F(relayTest, AFinishedHandshakeOutlivesItsContext) {
    portal->answer({portalAnswer::relay(socksURL())});
    auto ns = GetNetstack("peer-1");
    auto cancelled = lib::Context().withCancel();
    auto first = dial(*ns, "tcp", target->address(), cancelled);
    // Long enough for the dial on a slow machine; waited out below.
    auto shortLived = lib::Context().withTimeout(2s);
    auto second = dial(*ns, "tcp", target->address(), shortLived);
    ASSERT_TRUE(first) << lib::errorText(first.error());
    ASSERT_TRUE(second) << lib::errorText(second.error());
    cancelled.cancel();
    while (!shortLived.done()) std::this_thread::sleep_for(50ms);
    // Let anything that the contexts' end might have set off run first.
    testing::run(io, []() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        co_await t.async_wait(asio::use_awaitable);
    }());
    EXPECT_EQ(testing::run(io, httpGet(first->socket, target->address())), "200 hello");
    EXPECT_EQ(testing::run(io, httpGet(second->socket, target->address())), "200 hello");
}


TEST(RelayEndpoint, RefusesOtherSchemesAndBadURLs) {
    struct {
        std::string url, want;
    } cases[] = {
        {"http://10.1.1.1:1080", "unsupported protocol 'http'"},
        {"HTTPS://10.1.1.1:1080", "unsupported protocol 'https'"},
        {"socks4://10.1.1.1:1080", "unsupported protocol 'socks4'"},
        {"", "unsupported protocol ''"},
        {"//10.1.1.1:1080", "unsupported protocol ''"},
    };
    for (const auto& c : cases) {
        auto got = relayEndpoint(c.url);
        ASSERT_FALSE(got) << c.url;
        EXPECT_EQ(lib::errorText(got.error()), c.want);
    }
    for (std::string bad : {"10.1.1.1:1080", "socks5://10.1.1.1:1080/%zz", "socks5://[::1:1080"}) {
        auto got = relayEndpoint(bad);
        ASSERT_FALSE(got) << bad;
        EXPECT_TRUE(lib::errorText(got.error()).starts_with("parse " + lib::quote(bad) + ": ")) << lib::errorText(got.error());
    }
    // The error text is logged: a password in the URL does not show in it.
    for (std::string bad : {"socks5://u:p%zz@10.1.1.1:1080", "socks5://u:p@%zz@10.1.1.1:1080"}) {
        auto got = relayEndpoint(bad);
        ASSERT_FALSE(got) << bad;
        EXPECT_TRUE(lib::errorText(got.error()).starts_with(R"(parse "socks5://u:xxxxx@10.1.1.1:1080": )"))
            << lib::errorText(got.error());
    }
}

TEST(GetProxyAddress, CachesOnlyAnAcceptedURL) {
    asio::io_context io;
    std::vector<std::string> answers = {"http://10.1.1.1:1080", "socks5://10.1.1.1:1080", "socks5://10.2.2.2:1080"};
    int calls = 0;
    rsclient ns(hostNetstack(), [&](lib::Context) -> asio::awaitable<lib::Result<std::string>> {
        co_return answers.at(calls++);
    });
    auto refused = testing::run(io, ns.getProxyAddress({}, true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(*testing::run(io, ns.getProxyAddress({}, true)), "10.1.1.1:1080");
    EXPECT_EQ(*testing::run(io, ns.getProxyAddress({}, true)), "10.1.1.1:1080");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(*testing::run(io, ns.getProxyAddress({}, false)), "10.2.2.2:1080");
    EXPECT_EQ(*testing::run(io, ns.getProxyAddress({}, true)), "10.2.2.2:1080");
    EXPECT_EQ(calls, 3);
}

TEST(GetProxyAddress, ConcurrentDialsWaitForOneLookup) {
    asio::io_context io;
    int calls = 0;
    rsclient ns(hostNetstack(), [&](lib::Context) -> asio::awaitable<lib::Result<std::string>> {
        ++calls;
        asio::steady_timer slow(co_await asio::this_coro::executor, 50ms);
        co_await slow.async_wait(asio::use_awaitable);
        co_return std::string("socks5://10.1.1.1:1080");
    });
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i)
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { got.push_back(*co_await ns.getProxyAddress({}, true)); },
                       asio::detached);
    io.run();
    EXPECT_EQ(got, std::vector<std::string>(3, "10.1.1.1:1080"));
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace relay::fixture
