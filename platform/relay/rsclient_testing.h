// The relay client's test fixture, against real peers: the devbox portal
// stand-in on a unix socket, microsocks as the relay, and a scripted relay
// for the answers no well-behaved relay gives. Its peers are compiled once,
// in rsclient_testing.cpp, for the three test files that share them.
#pragma once

#include "platform/relay/rsclient.h"
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "devbox/child_process.h"
#include "devbox/portal_standin.h"
#include "lib/text.h"
#include "platform/relay/portal.h"
#include "platform/relay/relay_testing.h"
#include "platform/relay/stream.h"
#include "platform/relay/udp_conn.h"

namespace relay::fixture {

namespace asio = boost::asio;
using asio::ip::tcp;
using devbox::portalAnswer;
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
    scriptedRelay(asio::io_context& io, std::vector<step> script);

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // "127.0.0.1:PORT", as errors name the relay.
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
    std::string url() const { return "socks5://" + address(); }

    int connections();
    std::string received(int connection = 0);
    // Whether the client closed the connection (within a few seconds).
    bool closedByClient(int connection = 0);

private:
    struct record {
        std::string received;
        bool closed = false;
    };

    asio::awaitable<void> acceptLoop();
    void note(int index, const char* data, std::size_t n, bool closed);
    asio::awaitable<void> play(tcp::socket socket, int index);

    tcp::acceptor acceptor_;
    std::vector<step> script_;
    std::mutex mu_;
    std::vector<record> records_;
};

// A target that answers every request with 200 and "hello".
class httpTarget {
public:
    explicit httpTarget(asio::io_context& io);
    std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

private:
    asio::awaitable<void> acceptLoop();

    tcp::acceptor acceptor_;
};

// The host stack, counting the dials that go through it.
class countingStack final : public Netstack {
public:
    std::atomic<int> dials = 0;

    asio::awaitable<lib::Result<Conn>> DialContext(lib::Context ctx, std::string network, std::string address) override;
    asio::awaitable<lib::Result<std::unique_ptr<Listener>>> Listen(lib::Context ctx, std::string network,
                                                                   std::string address) override;
    asio::awaitable<lib::Result<std::unique_ptr<PacketConn>>> ListenPacket(lib::Context ctx, std::string network,
                                                                           std::string address) override;
};

// One HTTP exchange over a dialled stream: "200 hello".
asio::awaitable<std::string> httpGet(tcp::socket& stream, std::string host);

std::size_t openDescriptors();

// Descriptors may close a moment later on another thread (gRPC's): waits
// until the count is back where it was, or gives up after a few seconds.
bool descriptorsBackTo(std::size_t before);

// A port on which nothing listens: a dial to it is refused.
std::string refusedURL();

class relayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    scriptedRelay& relayWith(std::vector<step> script);

    // One failed dial, so that the portal client's own descriptors (gRPC's)
    // are open before descriptors are counted.
    void openPortalChannel();

    std::string socksURL() const;

    lib::Result<Conn> dial(Netstack& ns, std::string network, std::string address, lib::Context ctx = {});

    // Closes a listener 100 ms into an Accept that waits on it: the Accept
    // must end as a closed connection.
    void expectCloseEndsAWaitingAccept();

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
