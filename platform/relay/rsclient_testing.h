// The relay client's test fixture, against real peers: the devbox portal
// stand-in on a unix socket, microsocks as the relay, and a scripted relay
// for the answers no well-behaved relay gives.
#pragma once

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

namespace relay::fixture {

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

inline http::request<http::empty_body> getRequest(const std::string& host) {
    http::request<http::empty_body> req{http::verb::get, "/", 11};
    req.set(http::field::host, host);
    return req;
}

// One HTTP exchange over a dialled stream: "200 hello".
inline asio::awaitable<std::string> httpGet(tcp::socket& stream, std::string host) {
    auto req = getRequest(host);
    co_await http::async_write(stream, req, asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    co_await http::async_read(stream, buffer, res, asio::use_awaitable);
    co_return std::to_string(res.result_int()) + " " + res.body();
}

inline std::size_t openDescriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// Descriptors may close a moment later on another thread (gRPC's): waits
// until the count is back where it was, or gives up after a few seconds.
inline bool descriptorsBackTo(std::size_t before) {
    for (int i = 0; i < 300 && openDescriptors() > before; ++i) std::this_thread::sleep_for(10ms);
    return openDescriptors() <= before;
}

// A port on which nothing listens: a dial to it is refused.
inline std::string refusedURL() { return "socks5://127.0.0.1:" + std::to_string(devbox::freePort()); }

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

}  // namespace relay::fixture
