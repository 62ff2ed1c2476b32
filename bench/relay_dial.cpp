// Dials through the relay as the forwarding proxy makes them: one Netstack
// per dial, each asking the portal, connecting to the relay and running the
// SOCKS5 handshake. Reports dials per second, the share of each step, and
// the memory that an open tunnel costs this process.
//
//   bench-relay_dial [dials] [open tunnels]
//
// Peers: build/devbox-portal (the portal stand-in, its own process),
// microsocks (the relay), and a target in this process.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <sys/resource.h>
#include <thread>

#include "bench/blocking_lookup.h"
#include "devbox/child_process.h"
#include "lib/http/io.h"
#include "platform/relay/portal.h"
#include "platform/relay/rsclient.h"
#include "platform/rpc/platform_path.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

// Accepts connections; keeps them open while `hold` is set (the tunnels
// being measured), else closes them at once.
asio::awaitable<void> target(tcp::acceptor& acceptor, std::vector<tcp::socket>& held, const std::atomic<bool>& hold) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(lib::http::useTuple);
        if (ec) co_return;
        if (hold) held.push_back(std::move(socket));
    }
}

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}


std::size_t openDescriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

template <class T>
T check(lib::Result<T> r, const char* what) {
    if (!r) {
        fmt::print(stderr, "{}: {}\n", what, lib::errorText(r.error()));
        std::exit(1);
    }
    return std::move(*r);
}

struct stepTimes {
    clock_type::duration lookup{}, connect{}, handshake{};
};

// One dial, step by step, with the relay client's own functions.
asio::awaitable<void> timedDial(std::string target, stepTimes& times) {
    auto t0 = clock_type::now();
    auto url = check(co_await relay::portalLookup({}, "peer-1"), "portal lookup");
    auto endpoint = check(relay::relayEndpoint(url), "relay URL");
    auto t1 = clock_type::now();
    auto x = lib::Context().withTimeout(relay::handshakeTimeout);
    auto conn = check(co_await relay::hostNetstack()->DialContext(x, "tcp", endpoint), "relay dial");
    auto t2 = clock_type::now();
    check(co_await relay::handshake(x, conn.socket, relay::SocksCmd::Connect, target), "handshake");
    auto t3 = clock_type::now();
    x.cancel();
    times.lookup += t1 - t0;
    times.connect += t2 - t1;
    times.handshake += t3 - t2;
}

// `count` dials as the proxy makes them, `parallel` at a time.
asio::awaitable<void> dialLoop(std::string target, int count, std::vector<relay::Conn>* keep) {
    for (int i = 0; i < count; ++i) {
        auto ns = relay::GetNetstack("peer-1");
        auto conn = check(co_await ns->DialContext({}, "tcp", target), "dial");
        if (keep) keep->push_back(std::move(conn));
    }
}

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

template <class F>
double timed(asio::io_context& io, F start) {
    auto t0 = clock_type::now();
    start();
    io.restart();
    io.run();
    return seconds(clock_type::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
    int dials = argc > 1 ? std::atoi(argv[1]) : 1000;
    int tunnels = argc > 2 ? std::atoi(argv[2]) : 500;
    // Each held tunnel costs two descriptors here (both ends): allow as many as the system lets us.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    auto root = std::filesystem::temp_directory_path() / fmt::format("relay-bench-{}", ::getpid());
    std::filesystem::create_directories(root / "zvnapp/run/sys");
    ::setenv("BREVANT_PLATFORM_ROOT", root.c_str(), 1);

    auto socks = check(devbox::startSocksServer(), "microsocks");
    auto portalBinary = std::filesystem::canonical("/proc/self/exe").parent_path() / "devbox-portal";
    auto portal = check(devbox::childProcess::start({portalBinary.string(), "--url",
                                                     fmt::format("socks5://127.0.0.1:{}", socks.port)}),
                        "portal");
    for (int i = 0; i < 500 && !std::filesystem::exists(relay::portalSocketPath()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // The target runs on a thread of its own, like a host on the device's network.
    asio::io_context targetIO;
    tcp::acceptor acceptor(targetIO, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::vector<tcp::socket> held;
    std::atomic<bool> hold = false;
    asio::co_spawn(targetIO, target(acceptor, held, hold), asio::detached);
    std::thread targetThread([&] { targetIO.run(); });
    auto targetAddress = fmt::format("127.0.0.1:{}", acceptor.local_endpoint().port());

    asio::io_context io;
    // Warm-up: gRPC's first channel starts its threads.
    timed(io, [&] { asio::co_spawn(io, dialLoop(targetAddress, 20, nullptr), asio::detached); });

    double sequential = timed(io, [&] { asio::co_spawn(io, dialLoop(targetAddress, dials, nullptr), asio::detached); });
    constexpr int parallel = 8;
    double concurrent = timed(io, [&] {
        for (int i = 0; i < parallel; ++i) asio::co_spawn(io, dialLoop(targetAddress, dials / parallel, nullptr), asio::detached);
    });
    stepTimes times;
    timed(io, [&] {
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            for (int i = 0; i < dials; ++i) co_await timedDial(targetAddress, times);
        }, asio::detached);
    });

    // The lookup's yardstick: the same call, blocking, on this thread.
    auto portalTarget = rpc::unixTarget(relay::portalSocketPath());
    auto b0 = clock_type::now();
    for (int i = 0; i < dials; ++i) check(bench::blockingLookup(portalTarget, "peer-1"), "blocking portal lookup");
    double blocking = seconds(clock_type::now() - b0);

    // Memory of open tunnels: their sockets stay open in `open`.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    hold = true;
    long rssBefore = residentKiB();
    auto fdsBefore = openDescriptors();
    std::vector<relay::Conn> open;
    open.reserve(static_cast<std::size_t>(tunnels));
    timed(io, [&] { asio::co_spawn(io, dialLoop(targetAddress, tunnels, &open), asio::detached); });
    long rssAfter = residentKiB();
    auto fdsAfter = openDescriptors();

    double total = seconds(times.lookup + times.connect + times.handshake);
    fmt::print("relay dials, one Netstack per dial (portal lookup, TCP connect, SOCKS5 handshake)\n");
    fmt::print("  sequential: {} dials in {:.2f} s = {:.0f} dials/s ({:.3f} ms per dial)\n", dials, sequential,
               dials / sequential, 1000 * sequential / dials);
    fmt::print("  {} at a time: {} dials in {:.2f} s = {:.0f} dials/s\n", parallel, dials / parallel * parallel,
               concurrent, dials / parallel * parallel / concurrent);
    fmt::print("  share of each step ({} dials timed step by step, {:.3f} ms per dial):\n", dials, 1000 * total / dials);
    fmt::print("    portal lookup  {:5.1f} %  {:.3f} ms\n", 100 * seconds(times.lookup) / total,
               1000 * seconds(times.lookup) / dials);
    fmt::print("    (the lookup as a blocking call, the yardstick: {:.3f} ms; awaited, {:.2f} x that)\n",
               1000 * blocking / dials, seconds(times.lookup) / blocking);
    fmt::print("    TCP connect    {:5.1f} %  {:.3f} ms\n", 100 * seconds(times.connect) / total,
               1000 * seconds(times.connect) / dials);
    fmt::print("    handshake      {:5.1f} %  {:.3f} ms\n", 100 * seconds(times.handshake) / total,
               1000 * seconds(times.handshake) / dials);
    // The target's ends live in this process too: one descriptor per
    // tunnel is theirs, and their share of memory is counted with ours.
    fmt::print("  open tunnels: {} held, resident memory {} KiB -> {} KiB = {:.2f} KiB per tunnel "
               "(both ends), {:.2f} descriptors per tunnel (one is the target's end)\n",
               tunnels, rssBefore, rssAfter, double(rssAfter - rssBefore) / tunnels,
               double(fdsAfter - fdsBefore) / tunnels);

    open.clear();
    targetIO.stop();
    targetThread.join();
    std::filesystem::remove_all(root);
    return 0;
}
