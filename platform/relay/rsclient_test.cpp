// The relay client against real peers: the devbox portal stand-in on a unix
// socket, microsocks as the relay, and a scripted relay for the answers no
// well-behaved relay gives.
#include "platform/relay/rsclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "devbox/child_process.h"
#include "devbox/portal_standin.h"
#include "lib/http/io.h"
#include "lib/text.h"
#include "platform/relay/portal.h"
#include "platform/relay/relay_testing.h"
#include "platform/relay/stream.h"
#include "platform/relay/udp_conn.h"

namespace relay {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using devbox::portalAnswer;
using lib::http::useTuple;
using testing::hex;
using namespace std::chrono_literals;

// One exchange of a scripted relay: read this many bytes, send these, and
// perhaps hang up.
struct step {
    std::size_t expect;
    std::string send;
    bool hangUp = false;
};

// A relay that plays a fixed script on every connection, then reads until
// the client closes, recording everything the client sent.
class scriptedRelay {
public:
    scriptedRelay(asio::io_context& io, std::vector<step> script)
        : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), script_(std::move(script)) {
        asio::co_spawn(io, acceptLoop(), asio::detached);
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string url() const { return "socks5://127.0.0.1:" + std::to_string(port()); }

    int connections() {
        std::lock_guard lock(mu_);
        return static_cast<int>(records_.size());
    }
    std::string received(int connection = 0) {
        std::lock_guard lock(mu_);
        return records_.at(connection).received;
    }
    // Whether the client closed the connection (within a few seconds).
    bool closedByClient(int connection = 0) {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lock(mu_);
                if (connection < static_cast<int>(records_.size()) && records_[connection].closed) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    struct record {
        std::string received;
        bool closed = false;
    };

    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(useTuple);
            if (ec) co_return;
            int index;
            {
                std::lock_guard lock(mu_);
                index = static_cast<int>(records_.size());
                records_.emplace_back();
            }
            asio::co_spawn(acceptor_.get_executor(), play(std::move(socket), index), asio::detached);
        }
    }

    void note(int index, const char* data, std::size_t n, bool closed) {
        std::lock_guard lock(mu_);
        records_[index].received.append(data, n);
        records_[index].closed = records_[index].closed || closed;
    }

    asio::awaitable<void> play(tcp::socket socket, int index) {
        for (const auto& s : script_) {
            std::string in(s.expect, '\0');
            auto [ec, n] = co_await asio::async_read(socket, asio::buffer(in), useTuple);
            note(index, in.data(), n, bool(ec));
            if (ec) co_return;
            if (!s.send.empty()) co_await asio::async_write(socket, asio::buffer(s.send), useTuple);
            if (s.hangUp) {
                // Waits for the client's close after its own.
                socket.shutdown(tcp::socket::shutdown_send);
                break;
            }
        }
        char chunk[4096];
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), useTuple);
            note(index, chunk, n, bool(ec));
            if (ec) co_return;
        }
    }

    tcp::acceptor acceptor_;
    std::vector<step> script_;
    std::mutex mu_;
    std::vector<record> records_;
};

// A target that answers every request with 200 and "hello".
class httpTarget {
public:
    explicit httpTarget(asio::io_context& io) : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        asio::co_spawn(io, acceptLoop(), asio::detached);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

private:
    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(useTuple);
            if (ec) co_return;
            asio::co_spawn(acceptor_.get_executor(), answer(std::move(socket)), asio::detached);
        }
    }
    static asio::awaitable<void> answer(tcp::socket socket) {
        std::string request;
        auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", useTuple);
        if (ec) co_return;
        static const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
        co_await asio::async_write(socket, asio::buffer(reply), useTuple);
    }

    tcp::acceptor acceptor_;
};

// The host stack, counting the dials that go through it.
class countingStack final : public Netstack {
public:
    std::atomic<int> dials = 0;

    asio::awaitable<lib::Result<Conn>> DialContext(lib::Context ctx, std::string network, std::string address) override {
        ++dials;
        co_return co_await hostNetstack()->DialContext(std::move(ctx), std::move(network), std::move(address));
    }
    asio::awaitable<lib::Result<std::unique_ptr<Listener>>> Listen(lib::Context ctx, std::string network,
                                                                   std::string address) override {
        co_return co_await hostNetstack()->Listen(std::move(ctx), std::move(network), std::move(address));
    }
    asio::awaitable<lib::Result<std::unique_ptr<PacketConn>>> ListenPacket(lib::Context ctx, std::string network,
                                                                           std::string address) override {
        co_return co_await hostNetstack()->ListenPacket(std::move(ctx), std::move(network), std::move(address));
    }
};

http::request<http::empty_body> getRequest(const std::string& host) {
    http::request<http::empty_body> req{http::verb::get, "/", 11};
    req.set(http::field::host, host);
    return req;
}

// One HTTP exchange over a dialled stream: "200 hello".
asio::awaitable<std::string> httpGet(tcp::socket& stream, std::string host) {
    auto req = getRequest(host);
    co_await http::async_write(stream, req, asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    co_await http::async_read(stream, buffer, res, asio::use_awaitable);
    co_return std::to_string(res.result_int()) + " " + res.body();
}

std::size_t openDescriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// Descriptors may close a moment later on another thread (gRPC's): waits
// until the count is back where it was, or gives up after a few seconds.
bool descriptorsBackTo(std::size_t before) {
    for (int i = 0; i < 300 && openDescriptors() > before; ++i) std::this_thread::sleep_for(10ms);
    return openDescriptors() <= before;
}

// A port on which nothing listens: a dial to it is refused.
std::string refusedURL() { return "socks5://127.0.0.1:" + std::to_string(devbox::freePort()); }

class relayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = devbox::startSocksServer();
        ASSERT_TRUE(started) << lib::errorText(started.error());
        socks_ = new devbox::socksServer(std::move(*started));
    }
    static void TearDownTestSuite() {
        delete socks_;
        socks_ = nullptr;
    }

    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() / ("relay-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root_ / "zvnapp/run/sys");
        ::setenv("BREVANT_PLATFORM_ROOT", root_.c_str(), 1);
        auto started = devbox::portalStandIn::start(portalSocketPath());
        ASSERT_TRUE(started) << lib::errorText(started.error());
        portal = std::move(*started);
        target = std::make_unique<httpTarget>(peers);
        peersThread_ = std::thread([this] {
            auto work = asio::make_work_guard(peers);
            peers.run();
        });
    }

    void TearDown() override {
        peers.stop();
        peersThread_.join();
        portal.reset();
        ::unsetenv("BREVANT_PLATFORM_ROOT");
        std::filesystem::remove_all(root_);
    }

    scriptedRelay& relayWith(std::vector<step> script) {
        // Made before the peers' thread touches it: the acceptor is set up here,
        // its loop runs there.
        relays_.push_back(std::make_unique<scriptedRelay>(peers, std::move(script)));
        return *relays_.back();
    }

    // One failed dial, so that the portal client's own descriptors (gRPC's)
    // are open before descriptors are counted.
    void openPortalChannel() {
        portal->answer({portalAnswer::relay(relayWith({{3, hex("05 FF")}}).url())});
        ASSERT_FALSE(dial(*GetNetstack("peer-1"), "tcp", "10.0.0.5:80"));
    }

    std::string socksURL() const { return "socks5://127.0.0.1:" + std::to_string(socks_->port); }

    lib::Result<Conn> dial(Netstack& ns, std::string network, std::string address, lib::Context ctx = {}) {
        return testing::run(io, ns.DialContext(std::move(ctx), std::move(network), std::move(address)));
    }

    // Closes a listener 100 ms into an Accept that waits on it: the Accept
    // must end as a closed connection.
    void expectCloseEndsAWaitingAccept() {
        auto l = testing::run(io, GetNetstack("peer-1")->Listen({}, "tcp", "0.0.0.0:0"));
        ASSERT_TRUE(l) << lib::errorText(l.error());
        asio::steady_timer later(io, 100ms);
        later.async_wait([&](auto) { (*l)->Close(); });
        auto conn = testing::run(io, (*l)->Accept());
        ASSERT_FALSE(conn);
        EXPECT_EQ(lib::errorText(conn.error()), "use of closed network connection");
    }

    asio::io_context io;     // the client's
    asio::io_context peers;  // the relays' and the target's, on a thread of their own
    std::unique_ptr<devbox::portalStandIn> portal;
    std::unique_ptr<httpTarget> target;

private:
    static inline devbox::socksServer* socks_ = nullptr;
    std::filesystem::path root_;
    std::vector<std::unique_ptr<scriptedRelay>> relays_;
    std::thread peersThread_;
};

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
        std::string relay = relays[i]->url().substr(std::string("socks5://").size());
        EXPECT_EQ(lib::errorText(conn.error()), "socks connect tcp " + relay + "->10.0.0.5:80: " + c.want) << c.name;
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

// Listeners and datagram paths against the scripted relay: the exact bytes
// both ways and every failing answer.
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
            std::string relay = relays[i]->url().substr(std::string("socks5://").size());
            EXPECT_EQ(lib::errorText(l.error()), "socks bind tcp " + relay + "->0.0.0.0:0: " + c.listenError) << c.name;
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
        // The other server answers first; Read drops its datagram.
        ASSERT_TRUE(testing::run(io, pc.WriteTo(bytesOf("x"), other.endpoint())));
        std::this_thread::sleep_for(100ms);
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
        {"socks5://[fd00::1]:1080", "[fd00::1]:1080"},
        {"socks5://relay.example", "relay.example"},
    };
    for (const auto& c : cases) {
        auto got = relayEndpoint(c.url);
        ASSERT_TRUE(got) << c.url << ": " << lib::errorText(got.error());
        EXPECT_EQ(*got, c.want);
    }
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
}  // namespace relay
