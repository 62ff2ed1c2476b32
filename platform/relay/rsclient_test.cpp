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
#include <thread>

#include "devbox/child_process.h"
#include "devbox/portal_standin.h"
#include "lib/http/io.h"
#include "lib/text.h"
#include "platform/relay/portal.h"
#include "platform/relay/relay_testing.h"
#include "platform/relay/stream.h"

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

    std::string socksURL() const { return "socks5://127.0.0.1:" + std::to_string(socks_->port); }

    lib::Result<Conn> dial(Netstack& ns, std::string network, std::string address, lib::Context ctx = {}) {
        return testing::run(io, ns.DialContext(std::move(ctx), std::move(network), std::move(address)));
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

TEST_F(relayTest, TheDiallingContextBoundsAPortalThatDoesNotAnswer) {
    portal->answer({portalAnswer::silence()});
    auto ns = GetNetstack("peer-1");
    auto timed = dial(*ns, "tcp", target->address(), lib::Context().withTimeout(300ms));
    ASSERT_FALSE(timed);
    auto* rpc = lib::errorAs<rpcError>(timed.error());
    ASSERT_NE(rpc, nullptr) << lib::errorText(timed.error());
    EXPECT_EQ(rpc->code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_EQ(rpc->cause(), lib::Context::deadlineExceededError());

    lib::Context cancelled = lib::Context().withCancel();
    asio::steady_timer later(io, 100ms);
    later.async_wait([cancelled](auto) { cancelled.cancel(); });
    auto conn = dial(*ns, "tcp", target->address(), cancelled);
    ASSERT_FALSE(conn);
    EXPECT_EQ(lib::errorText(conn.error()).substr(0, 31), "rpc error: code = Canceled desc");
    EXPECT_EQ(lib::errorAs<rpcError>(conn.error())->cause(), lib::Context::canceledError());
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
    // One dial first, so that gRPC's own descriptors are open before counting.
    portal->answer({portalAnswer::relay(relayWith({{3, hex("05 FF")}}).url())});
    ASSERT_FALSE(dial(*GetNetstack("peer-1"), "tcp", "10.0.0.5:80"));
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
    asio::steady_timer later(io, 200ms);
    later.async_wait([ctx](auto) { ctx.cancel(); });
    auto conn = dial(*GetNetstack("peer-1"), "tcp", "10.0.0.5:80", ctx);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(isTimeout(conn.error()));
    EXPECT_EQ(lib::errorAs<lib::errorValue>(conn.error())->cause()->cause(), lib::Context::canceledError());
    EXPECT_TRUE(relay.closedByClient());
    EXPECT_EQ(relay.received().size(), 13u) << "the request went out before the relay stalled";
}

TEST_F(relayTest, AFinishedHandshakeOutlivesItsContext) {
    portal->answer({portalAnswer::relay(socksURL())});
    auto ns = GetNetstack("peer-1");
    auto cancelled = lib::Context().withCancel();
    auto first = dial(*ns, "tcp", target->address(), cancelled);
    auto shortLived = lib::Context().withTimeout(200ms);
    auto second = dial(*ns, "tcp", target->address(), shortLived);
    ASSERT_TRUE(first) << lib::errorText(first.error());
    ASSERT_TRUE(second) << lib::errorText(second.error());
    cancelled.cancel();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(shortLived.done());
    // Let anything that the contexts' end might have set off run first.
    testing::run(io, []() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        co_await t.async_wait(asio::use_awaitable);
    }());
    EXPECT_EQ(testing::run(io, httpGet(first->socket, target->address())), "200 hello");
    EXPECT_EQ(testing::run(io, httpGet(second->socket, target->address())), "200 hello");
}

TEST_F(relayTest, ListenersAndDatagramPathsAreRefusedForNow) {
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
    EXPECT_EQ(listen("tcp"), "listen tcp: listeners through the relay are not implemented");
    EXPECT_EQ(listenPacket("udp"), "listen udp: datagram endpoints through the relay are not implemented");
    for (const char* network : {"udp", "udp4", "udp6", "associate"}) {
        auto conn = dial(*ns, network, "10.0.0.5:53");
        ASSERT_FALSE(conn);
        EXPECT_EQ(lib::errorText(conn.error()),
                  std::string("dial ") + network + ": datagram paths through the relay are not implemented");
    }
    EXPECT_EQ(portal->calls(), 0) << "refusing contacts nothing";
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
