/*
 * Plays the far side of the relay client's tests: scripted relays, an HTTP target and the suite's
 * SOCKS server, with the fixture that starts and stops them. Relay and target coroutines run on
 * the peers context, which has a thread of its own, while the test drives the client on io. What a
 * relay hears goes from play through note into records_, and the test reads it from another
 * thread, so records_ is touched only under mu_. SetUp builds the target before that thread
 * starts, and TearDown stops and joins the thread before the peers are destroyed.
 */
#include "platform/relay/rsclient_testing.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>

#include "lib/http/io.h"

namespace relay::fixture {

using lib::http::useTuple;

// Port 0 lets the system pick a free port, which port() reads back. The acceptor already listens
// when the constructor returns, so a client may connect before acceptLoop has run.
scriptedRelay::scriptedRelay(asio::io_context& io, std::vector<step> script)
    : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), script_(std::move(script)) {
    asio::co_spawn(io, acceptLoop(), asio::detached);
}

int scriptedRelay::connections() {
    std::lock_guard lock(mu_);
    return static_cast<int>(records_.size());
}

std::string scriptedRelay::received(int connection) {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, since note may append at any time. An index not yet
    // accepted makes at() throw.
    return records_.at(connection).received;
}

bool scriptedRelay::closedByClient(int connection) {
    // Polls 500 times at 10 ms, about five seconds in all. The lock is dropped before each sleep,
    // or note could not record the close being waited for.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lock(mu_);
            // The connection may not have been accepted yet, so its record is looked up only once
            // it exists.
            if (connection < static_cast<int>(records_.size()) && records_[connection].closed) return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

asio::awaitable<void> scriptedRelay::acceptLoop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(useTuple);
        if (ec) co_return;
        int index;
        {
            std::lock_guard lock(mu_);
            // The record is added before play starts, so note finds it at this index. Records are
            // never removed, which keeps an index valid for the relay's lifetime.
            index = static_cast<int>(records_.size());
            records_.emplace_back();
        }
        asio::co_spawn(acceptor_.get_executor(), play(std::move(socket), index), asio::detached);
    }
}

void scriptedRelay::note(int index, const char* data, std::size_t n, bool closed) {
    std::lock_guard lock(mu_);
    records_[index].received.append(data, n);
    // Once set, closed stays set.
    records_[index].closed = records_[index].closed || closed;
}

asio::awaitable<void> scriptedRelay::play(tcp::socket socket, int index) {
    for (const auto& s : script_) {
        // With expect 0 the read completes at once, so such a step sends without waiting for the
        // client.
        std::string in(s.expect, '\0');
        auto [ec, n] = co_await asio::async_read(socket, asio::buffer(in), useTuple);
        // Noted before the error check, so the bytes of a read cut short are kept: if the client
        // closes after 2 of 3 expected bytes, those 2 are recorded and the connection is marked
        // closed.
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
    // Reads on after the script, so that bytes the client sends later are recorded and its close
    // is seen. Any read error counts as a close.
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), useTuple);
        note(index, chunk, n, bool(ec));
        if (ec) co_return;
    }
}

namespace {

asio::awaitable<void> answerHello(tcp::socket socket) {
    std::string request;
    // Waits for the blank line that ends the request's headers; a client that closes earlier gets
    // no answer.
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", useTuple);
    if (ec) co_return;
    static const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
    // The socket is closed when this coroutine ends, and httpGet relies on that close to know the
    // answer is complete.
    co_await asio::async_write(socket, asio::buffer(reply), useTuple);
}

}  // namespace

httpTarget::httpTarget(asio::io_context& io) : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io, acceptLoop(), asio::detached);
}

asio::awaitable<void> httpTarget::acceptLoop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(useTuple);
        if (ec) co_return;
        asio::co_spawn(acceptor_.get_executor(), answerHello(std::move(socket)), asio::detached);
    }
}

asio::awaitable<lib::Result<Conn>> countingStack::DialContext(lib::Context ctx, std::string network,
                                                              std::string address) {
    // Counted before the host stack is asked, so failed dials count too. Listen and ListenPacket
    // leave the counter alone.
    ++dials;
    co_return co_await hostNetstack()->DialContext(std::move(ctx), std::move(network), std::move(address));
}

asio::awaitable<lib::Result<std::unique_ptr<Listener>>> countingStack::Listen(lib::Context ctx, std::string network,
                                                                             std::string address) {
    co_return co_await hostNetstack()->Listen(std::move(ctx), std::move(network), std::move(address));
}

asio::awaitable<lib::Result<std::unique_ptr<PacketConn>>> countingStack::ListenPacket(lib::Context ctx,
                                                                                     std::string network,
                                                                                     std::string address) {
    co_return co_await hostNetstack()->ListenPacket(std::move(ctx), std::move(network), std::move(address));
}

asio::awaitable<std::string> httpGet(tcp::socket& stream, std::string host) {
    std::string request = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    // A failed write throws here, while a failed read below comes back as text for the test to
    // compare.
    co_await asio::async_write(stream, asio::buffer(request), asio::use_awaitable);
    // The target closes after its answer, so the answer is all there is.
    std::string answer;
    auto [ec, n] = co_await asio::async_read(stream, asio::dynamic_buffer(answer), useTuple);
    // This read ends normally only through an error, and end of file is the one that means a full
    // answer.
    if (ec != asio::error::eof) co_return "read: " + ec.message();
    // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 give "200".
    // With an empty answer find returns npos, npos + 1 wraps to 0, and the status is empty.
    auto status = answer.substr(answer.find(' ') + 1, 3);
    auto body = answer.find("\r\n\r\n");
    co_return status + " " + (body == std::string::npos ? "(no body)" : answer.substr(body + 4));
}

std::size_t openDescriptors() {
    // The iterator's own descriptor on the directory is counted as well. It is there in every
    // call, so it cancels out when two counts are compared.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

bool descriptorsBackTo(std::size_t before) {
    // Up to 300 waits of 10 ms, about three seconds; the count is then taken afresh for the
    // result.
    for (int i = 0; i < 300 && openDescriptors() > before; ++i) std::this_thread::sleep_for(10ms);
    return openDescriptors() <= before;
}

std::string refusedURL() { return "socks5://127.0.0.1:" + std::to_string(devbox::freePort()); }

void relayTest::SetUpTestSuite() {
    // One server serves the whole suite. If it fails to start, socks_ stays null, which
    // TearDownTestSuite can still delete.
    auto started = devbox::startSocksServer();
    ASSERT_TRUE(started) << lib::errorText(started.error());
    socks_ = new devbox::socksServer(std::move(*started));
}

void relayTest::TearDownTestSuite() {
    delete socks_;
    socks_ = nullptr;
}

void relayTest::SetUp() {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directories.
    root_ = std::filesystem::temp_directory_path() / ("relay-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "zvnapp/run/sys");
    ::setenv("BREVANT_PLATFORM_ROOT", root_.c_str(), 1);
    auto started = devbox::portalStandIn::start(portalSocketPath());
    ASSERT_TRUE(started) << lib::errorText(started.error());
    portal = std::move(*started);
    target = std::make_unique<httpTarget>(peers);
    peersThread_ = std::thread([this] {
        // The guard keeps run() from returning when the peers have nothing pending, so relays
        // added later in a test still get served.
        auto work = asio::make_work_guard(peers);
        peers.run();
    });
}

void relayTest::TearDown() {
    // The stop has to come before the join: the work guard would otherwise keep run() going and
    // the join would never return.
    peers.stop();
    peersThread_.join();
    portal.reset();
    ::unsetenv("BREVANT_PLATFORM_ROOT");
    std::filesystem::remove_all(root_);
}

scriptedRelay& relayTest::relayWith(std::vector<step> script) {
    // Made before the peers' thread touches it: the acceptor is set up here,
    // its loop runs there.
    relays_.push_back(std::make_unique<scriptedRelay>(peers, std::move(script)));
    // The vector holds pointers, so this reference stays good when later relays make it grow.
    return *relays_.back();
}

void relayTest::openPortalChannel() {
    // The relay takes three bytes and answers with version 5 and method FF, no acceptable method,
    // so the dial must fail.
    portal->answer({portalAnswer::relay(relayWith({{3, hex("05 FF")}}).url())});
    ASSERT_FALSE(dial(*GetNetstack("peer-1"), "tcp", "10.0.0.5:80"));
}

std::string relayTest::socksURL() const { return "socks5://127.0.0.1:" + std::to_string(socks_->port); }

lib::Result<Conn> relayTest::dial(Netstack& ns, std::string network, std::string address, lib::Context ctx) {
    return testing::run(io, ns.DialContext(std::move(ctx), std::move(network), std::move(address)));
}

void relayTest::expectCloseEndsAWaitingAccept() {
    auto l = testing::run(io, GetNetstack("peer-1")->Listen({}, "tcp", "0.0.0.0:0"));
    ASSERT_TRUE(l) << lib::errorText(l.error());
    // The timer shares io with the Accept below, so its handler can run only while that Accept is
    // being driven.
    asio::steady_timer later(io, 100ms);
    later.async_wait([&](auto) { (*l)->Close(); });
    auto conn = testing::run(io, (*l)->Accept());
    ASSERT_FALSE(conn);
    EXPECT_EQ(lib::errorText(conn.error()), "use of closed network connection");
}

}  // namespace relay::fixture
