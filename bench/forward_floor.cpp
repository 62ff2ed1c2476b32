// The least that one forwarded request must cost: a fresh portal lookup on
// a channel of its own, made as the service makes it, a TCP connection to
// the relay it names, the SOCKS5 handshake, and one HTTP/1.1 exchange
// through the tunnel, made by the simplest blocking client. The forwarding
// benchmark sets the service's forwarded requests beside this floor.
//
//   bench-forward_floor CLIENT_ID TARGET_HOST:PORT PATH [exchanges]
//
// The portal's socket is found as the service finds it (BREVANT_PLATFORM_ROOT).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <string>

#include "bench/blocking_lookup.h"
#include "lib/net_address.h"
#include "platform/relay/portal.h"
#include "platform/relay/rsclient.h"
#include "platform/rpc/platform_path.h"

namespace {

[[noreturn]] void die(const std::string& what) {
    fmt::print(stderr, "forward floor: {}\n", what);
    std::exit(1);
}

void sendAll(int fd, const std::string& data) {
    for (std::size_t sent = 0; sent < data.size();) {
        auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) die("send");
        sent += static_cast<std::size_t>(n);
    }
}

void readExactly(int fd, unsigned char* into, std::size_t size) {
    for (std::size_t got = 0; got < size;) {
        auto n = ::recv(fd, into + got, size - got, 0);
        if (n <= 0) die("recv");
        got += static_cast<std::size_t>(n);
    }
}

// "HOST:PORT" of IPv4 literals -> the socket address.
sockaddr_in ipv4(const std::string& hostPort) {
    auto split = lib::splitHostPort(hostPort);
    if (!split) die("address " + hostPort);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(split->second)));
    if (::inet_pton(AF_INET, split->first.c_str(), &addr.sin_addr) != 1) die("address " + hostPort);
    return addr;
}

// The relay URL the portal named ("socks5://127.0.0.1:1080") -> a connected socket.
int connectTo(const std::string& url) {
    auto endpoint = relay::relayEndpoint(url);
    if (!endpoint) die("relay URL " + url);
    auto addr = ipv4(*endpoint);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect to the relay");
    return fd;
}

void socksConnect(int fd, const std::string& target) {
    auto addr = ipv4(target);
    // The greeting offers no authentication; the request asks for an IPv4
    // address and port, both already in network order.
    std::string greeting = {5, 1, 0};
    std::string request = {5, 1, 0, 1};
    request.append(reinterpret_cast<const char*>(&addr.sin_addr), 4);
    request.append(reinterpret_cast<const char*>(&addr.sin_port), 2);
    sendAll(fd, greeting);
    unsigned char method[2];
    readExactly(fd, method, 2);
    sendAll(fd, request);
    unsigned char reply[10];
    readExactly(fd, reply, 10);
    if (method[1] != 0 || reply[1] != 0) die("the relay refused");
}

// Sends one request and reads the answer to the end (the target closes).
std::size_t exchangeOnce(int fd, const std::string& path) {
    sendAll(fd, fmt::format("GET {} HTTP/1.1\r\nHost: target\r\nConnection: close\r\n\r\n", path));
    char buffer[65536];
    std::size_t total = 0;
    for (;;) {
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) die("recv answer");
        if (n == 0) return total;
        total += static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) die("usage: bench-forward_floor CLIENT_ID TARGET_HOST:PORT PATH [exchanges]");
    std::string clientID = argv[1], target = argv[2], path = argv[3];
    int count = argc > 4 ? std::atoi(argv[4]) : 1000;
    auto socket = rpc::unixTarget(relay::portalSocketPath());

    std::chrono::steady_clock::duration lookupTime{};
    auto once = [&] {
        auto l0 = std::chrono::steady_clock::now();
        auto url = bench::blockingLookup(socket, clientID);
        if (!url) die("lookup: " + lib::errorText(url.error()));
        lookupTime += std::chrono::steady_clock::now() - l0;
        int fd = connectTo(*url);
        socksConnect(fd, target);
        if (exchangeOnce(fd, path) == 0) die("empty answer");
        ::close(fd);
    };
    for (int i = 0; i < 20; ++i) once();  // gRPC starts its threads on first use
    lookupTime = {};
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) once();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    fmt::print("{:.0f} req/s  {:.3f} ms per request, of which the lookup {:.3f} ms\n", count / seconds,
               1000 * seconds / count, 1000 * std::chrono::duration<double>(lookupTime).count() / count);
}
