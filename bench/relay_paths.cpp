// Datagrams and accepts through the relay, each beside the same traffic
// without a relay, measured in the same run:
//   - a UDP association ("associate") through dante, against a UDP echo server;
//   - an extended UDP connect (0xE2) through a relay of this program's own (no
//     real server speaks that command), against the same echo server;
//   - accepts through a relay listener (BIND) through dante.
// Yardsticks: a plain UDP socket of the host straight to the echo server, and
// plain TCP accepts on loopback. Runs in a network namespace of its own, where
// it is root, as dante needs.
//
//   bench-relay_paths [seconds per measurement]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <fmt/format.h>
#include <thread>

#include "devbox/child_process.h"
#include "lib/http/io.h"
#include "platform/relay/relay_testing.h"
#include "platform/relay/rsclient.h"
#include "platform/relay/stream.h"
#include "platform/relay/udp_bind_conn.h"
#include "platform/relay/udp_conn.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using clock_type = std::chrono::steady_clock;
using lib::http::useTuple;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Datagrams in flight at once on every datagram path.
constexpr int window = 8;
// A datagram not back by then is counted lost and replaced.
constexpr auto lossTimeout = 1s;

// A failed step ends the benchmark. It throws, so that the peers (dante
// among them) are stopped as main returns.
[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

template <class T>
T check(lib::Result<T> r, const char* what) {
    if (!r) die(fmt::format("{}: {}", what, lib::errorText(r.error())));
    return std::move(*r);
}

// Runs an io_context on a thread of its own until destroyed.
class runningThread {
public:
    explicit runningThread(asio::io_context& io) : io_(io), work_(asio::make_work_guard(io)), thread_([&io] { io.run(); }) {}
    ~runningThread() {
        io_.stop();
        thread_.join();
    }

private:
    asio::io_context& io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// A directory of its own, removed with everything in it when destroyed.
struct tempDir {
    std::filesystem::path path;
    tempDir() : path(std::filesystem::temp_directory_path() / fmt::format("relay-paths-bench-{}", ::getpid())) {
        std::filesystem::create_directories(path);
    }
    ~tempDir() { std::filesystem::remove_all(path); }
};

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

// Sends every datagram back to its sender as it came.
class udpEcho {
public:
    explicit udpEcho(asio::io_context& io) : socket_(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        asio::co_spawn(io, loop(), asio::detached);
    }
    udp::endpoint endpoint() const { return socket_.local_endpoint(); }
    std::string address() const { return fmt::format("127.0.0.1:{}", endpoint().port()); }

private:
    asio::awaitable<void> loop() {
        std::vector<std::uint8_t> in(relay::maxUDPPayload);
        for (;;) {
            udp::endpoint from;
            auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(in), from, useTuple);
            if (ec) co_return;
            co_await socket_.async_send_to(asio::buffer(in.data(), n), from, useTuple);
        }
    }
    udp::socket socket_;
};

// The relay side of the extended UDP connect: method negotiation without
// authentication, the 0xE2 request naming an IP target, then frames from the
// client go to the target as datagrams and the target's datagrams come back
// as frames. Anything else is refused with "Command not supported".
class extConnectRelay {
public:
    explicit extConnectRelay(asio::io_context& io) : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        asio::co_spawn(io, acceptLoop(), asio::detached);
    }
    std::string url() const { return fmt::format("socks5://127.0.0.1:{}", acceptor_.local_endpoint().port()); }

private:
    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [ec, client] = co_await acceptor_.async_accept(useTuple);
            if (ec) co_return;
            asio::co_spawn(acceptor_.get_executor(), serve(std::move(client)), asio::detached);
        }
    }

    static asio::awaitable<void> serve(tcp::socket client) {
        std::array<std::uint8_t, 2> hello{};
        if (co_await relay::readFull(client, asio::buffer(hello))) co_return;
        std::vector<std::uint8_t> methods(hello[1]);
        if (co_await relay::readFull(client, asio::buffer(methods))) co_return;
        const std::array<std::uint8_t, 2> noAuth{relay::socksVersion, 0};
        if (co_await relay::writeAll(client, asio::buffer(noAuth))) co_return;

        std::array<std::uint8_t, 3> request{};
        if (co_await relay::readFull(client, asio::buffer(request))) co_return;
        relay::Address target;
        if (co_await target.decode(client)) co_return;
        udp::socket out(client.get_executor(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
        bool accepted = request[1] == static_cast<std::uint8_t>(relay::SocksCmd::ExtConnectUDP) && target.ip;
        boost::system::error_code ec;
        if (accepted) out.connect(target.ToUDPAddr(), ec);
        auto code = accepted && !ec ? relay::SocksReply::Succeeded : relay::SocksReply::CommandNotSupported;
        std::string reply{static_cast<char>(relay::socksVersion), static_cast<char>(code), 0};
        relay::Address{"", out.local_endpoint().address(), out.local_endpoint().port()}.encode(reply);
        if (co_await relay::writeAll(client, asio::buffer(reply))) co_return;
        if (code != relay::SocksReply::Succeeded) co_return;
        co_await (framesToDatagrams(client, out) || datagramsToFrames(client, out));
    }

    static asio::awaitable<void> framesToDatagrams(tcp::socket& client, udp::socket& out) {
        std::vector<std::uint8_t> buffer(65535);
        for (;;) {
            auto got = co_await relay::udpReadFrom(client, buffer);
            if (!got) co_return;
            auto [ec, n] = co_await out.async_send(asio::buffer(buffer.data(), got->n), useTuple);
            if (ec) co_return;
        }
    }

    static asio::awaitable<void> datagramsToFrames(tcp::socket& client, udp::socket& out) {
        std::vector<std::uint8_t> buffer(65535);
        const auto peer = out.remote_endpoint();
        for (;;) {
            auto [ec, n] = co_await out.async_receive(asio::buffer(buffer), useTuple);
            if (ec) co_return;
            auto sent = co_await relay::udpWriteTo(client, std::span(buffer.data(), n), peer);
            if (!sent) co_return;
        }
    }

    tcp::acceptor acceptor_;
};

asio::awaitable<lib::Result<std::string>> fixedURL(std::string url) { co_return url; }

// A relay client whose portal always names this relay.
std::shared_ptr<relay::rsclient> clientOf(std::string url) {
    return std::make_shared<relay::rsclient>(relay::hostNetstack(), [url](lib::Context) { return fixedURL(url); });
}

struct rate {
    std::size_t count = 0;
    std::size_t lost = 0;
    double seconds = 0;
    double perSecond() const { return static_cast<double>(count) / seconds; }
};

// Keeps `window` datagrams of `size` bytes in flight to the echo server for
// `length`, checking that each comes back whole and from the echo server.
asio::awaitable<rate> echoDatagrams(relay::PacketConn& pc, udp::endpoint echo, std::size_t size,
                                    clock_type::duration length) {
    std::vector<std::uint8_t> out(size, 'd');
    std::vector<std::uint8_t> in(relay::maxUDPPayload);
    auto send = [&]() -> asio::awaitable<void> {
        check(co_await pc.WriteTo(out, echo), "send a datagram");
    };
    for (int i = 0; i < window; ++i) co_await send();
    rate r;
    auto start = clock_type::now();
    while (clock_type::now() - start < length) {
        pc.SetReadDeadline(clock_type::now() + lossTimeout);
        auto got = co_await pc.ReadFrom(in);
        if (!got && relay::isTimeout(got.error())) {
            ++r.lost;
        } else {
            auto back = check(std::move(got), "receive a datagram");
            if (back.n != size || back.from != echo)
                die(fmt::format("a datagram of {} bytes came back as {} bytes from {}", size, back.n,
                                 back.from.address().to_string()));
            ++r.count;
        }
        co_await send();
    }
    r.seconds = seconds(clock_type::now() - start);
    co_return r;
}

// Connects to the listener's address once its request for this accept has
// been answered: the address changes then (after a short wait it is tried
// anyway, in case the relay bound the same port again).
asio::awaitable<lib::Result<tcp::socket>> connectPeer(relay::Listener& l, relay::NetAddr previous) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    auto start = clock_type::now();
    for (;;) {
        auto waited = clock_type::now() - start;
        if (waited > 5s) co_return lib::fail(lib::newError("the listener's address never took a peer"));
        auto addr = l.Addr();
        if (addr != previous || waited > 100ms) {
            auto split = check(relay::SplitHostPort(addr.text), "listener address");
            tcp::socket peer(executor);
            auto [ec] = co_await peer.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), split.second),
                                                    useTuple);
            if (!ec) co_return std::move(peer);
        }
        pause.expires_after(20us);
        co_await pause.async_wait(useTuple);
    }
}

// Accepts through the relay for `length`, one peer at a time; each accept
// after the first is a new BIND request.
asio::awaitable<rate> relayAccepts(relay::Netstack& ns, clock_type::duration length) {
    auto listened = co_await ns.Listen(lib::Context().withTimeout(length + 10s), "tcp", "0.0.0.0:0");
    auto l = check(std::move(listened), "listen through the relay");
    relay::NetAddr previous;
    rate r;
    auto start = clock_type::now();
    while (clock_type::now() - start < length) {
        auto accept = l->Accept();
        auto connect = connectPeer(*l, previous);
        auto [conn, peer] = co_await (std::move(accept) && std::move(connect));
        auto accepted = check(std::move(conn), "accept through the relay");
        auto connected = check(std::move(peer), "connect to the listener");
        auto want = relay::tcpAddr(connected.local_endpoint()).text;
        if (accepted.RemoteAddr().String() != want)
            die("an accept named the peer " + accepted.RemoteAddr().String() + ", not " + want);
        previous = l->Addr();
        ++r.count;
    }
    r.seconds = seconds(clock_type::now() - start);
    co_return r;
}

// Plain TCP accepts on loopback for `length`, one peer at a time.
asio::awaitable<rate> directAccepts(clock_type::duration length) {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    rate r;
    auto start = clock_type::now();
    while (clock_type::now() - start < length) {
        tcp::socket peer(executor);
        // The operators join the accept's tuple and the connect's into one.
        auto [acceptError, conn, connected] =
            co_await (acceptor.async_accept(useTuple) && peer.async_connect(acceptor.local_endpoint(), useTuple));
        auto [connectError] = connected;
        if (acceptError) die("accept: " + acceptError.message());
        if (connectError) die("connect: " + connectError.message());
        ++r.count;
    }
    r.seconds = seconds(clock_type::now() - start);
    co_return r;
}

std::string lostNote(const rate& r) { return r.lost ? fmt::format(", {} lost", r.lost) : ""; }

void printDatagramRow(const std::string& path, std::size_t size, const rate& relayed, const rate& direct) {
    auto mb = [&](const rate& r) { return r.perSecond() * static_cast<double>(size) / 1e6; };
    fmt::print("  {:<28} {:>5} B: {:>7.0f} datagrams/s {:>8.2f} MB/s{} | direct {:>7.0f}/s {:>8.2f} MB/s{} | "
               "ratio {:.2f}\n",
               path, size, relayed.perSecond(), mb(relayed), lostNote(relayed), direct.perSecond(), mb(direct),
               lostNote(direct), relayed.perSecond() / direct.perSecond());
}

void runAll(clock_type::duration length) {
    tempDir dir;
    auto dante = check(devbox::startDanteServer(dir.path), "danted");
    auto danteURL = fmt::format("socks5://127.0.0.1:{}", dante.port);

    // The echo server and the 0xE2 relay run on threads of their own, like
    // hosts of their own; dante is its own process.
    asio::io_context echoIO, relayIO;
    udpEcho echo(echoIO);
    extConnectRelay ext(relayIO);
    runningThread echoThread(echoIO), relayThread(relayIO);

    asio::io_context io;
    auto viaDante = clientOf(danteURL);
    auto viaExt = clientOf(ext.url());
    auto run = [&](auto task) { return relay::testing::run(io, std::move(task)); };
    auto measure = [&](relay::PacketConn& pc, std::size_t size) {
        return run(echoDatagrams(pc, echo.endpoint(), size, length));
    };

    fmt::print("relay datagram paths and listener, {:.1f} s a measurement; \"direct\" is the same traffic without "
               "a relay, measured just before ({} datagrams in flight)\n",
               seconds(length), window);
    for (std::size_t size : {std::size_t{64}, std::size_t{8192}}) {
        struct path {
            std::string name;
            std::shared_ptr<relay::rsclient> client;
            std::string network;
        };
        for (const auto& p : {path{"UDP association (dante)", viaDante, "associate"},
                              path{"extended UDP connect (0xE2)", viaExt, "udp"}}) {
            auto plain = check(run(relay::hostNetstack()->ListenPacket({}, "udp", "127.0.0.1:0")), "UDP socket");
            auto direct = measure(*plain, size);
            plain->Close();
            auto relayed = check(run(p.client->DialPacket({}, p.network, echo.address())), p.name.c_str());
            auto through = measure(*relayed, size);
            relayed->Close();
            printDatagramRow(p.name, size, through, direct);
        }
    }
    auto direct = run(directAccepts(length));
    auto relayed = run(relayAccepts(*viaDante, length));
    fmt::print("  {:<28}        {:>7.0f} accepts/s                | direct {:>7.0f}/s               | ratio {:.2f}\n",
               "relay listener (dante BIND)", relayed.perSecond(), direct.perSecond(),
               relayed.perSecond() / direct.perSecond());
}

}  // namespace

int main(int argc, char** argv) {
    if (auto err = devbox::enterNetns(argv)) {
        fmt::print(stderr, "{}\n", lib::errorText(err));
        return 1;
    }
    auto length = std::chrono::duration_cast<clock_type::duration>(
        std::chrono::duration<double>(argc > 1 ? std::atof(argv[1]) : 1.0));
    try {
        runAll(length);
    } catch (const std::exception& e) {
        fmt::print(stderr, "{}\n", e.what());
        return 1;
    }
    return 0;
}
