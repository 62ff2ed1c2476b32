// Loaded into a yardstick program with LD_PRELOAD, sends each of its TCP
// connections over IPv4 through a SOCKS5 relay, as the service's own dials
// go: connect() reaches the relay, asks it for the address the program gave
// and returns once the relay has answered. nginx cannot speak SOCKS, and as
// a proxy straight to the target it would skip the hop whose work the
// service pays for.
//
//   LD_PRELOAD=build/bench-relay_connect.so BENCH_RELAY=127.0.0.1:1081 nginx ...
//
// The relay's address is read when the library is loaded: nginx clears its
// environment before it starts its workers, which inherit the setting.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using connectFunction = int (*)(int, const sockaddr*, socklen_t);

sockaddr_in relayAddress{};
bool relaySet = false;

connectFunction systemConnect() {
    static auto real = reinterpret_cast<connectFunction>(dlsym(RTLD_NEXT, "connect"));
    return real;
}

__attribute__((constructor)) void readRelay() {
    const char* setting = std::getenv("BENCH_RELAY");
    if (!setting) return;
    std::string text(setting);
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return;
    relayAddress.sin_family = AF_INET;
    relayAddress.sin_port = htons(static_cast<std::uint16_t>(std::atoi(text.c_str() + colon + 1)));
    relaySet = inet_pton(AF_INET, text.substr(0, colon).c_str(), &relayAddress.sin_addr) == 1;
}

bool sendAll(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool receiveAll(int fd, unsigned char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = recv(fd, data, size, 0);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The SOCKS5 handshake without authentication, for an IPv4 destination, on
// a blocking socket that is connected to the relay.
bool askRelay(int fd, const sockaddr_in& destination) {
    const unsigned char greeting[] = {5, 1, 0};
    std::array<unsigned char, 2> chosen{};
    if (!sendAll(fd, greeting, sizeof greeting) || !receiveAll(fd, chosen.data(), chosen.size()) ||
        chosen != std::array<unsigned char, 2>{5, 0}) {
        return false;
    }
    std::array<unsigned char, 10> request{5, 1, 0, 1};
    std::memcpy(&request[4], &destination.sin_addr, 4);
    std::memcpy(&request[8], &destination.sin_port, 2);
    // The answer names the relay's own end of its connection as an IPv4
    // address: 10 bytes, the second of which is the outcome.
    std::array<unsigned char, 10> answer{};
    return sendAll(fd, request.data(), request.size()) && receiveAll(fd, answer.data(), answer.size()) &&
           answer[0] == 5 && answer[1] == 0 && answer[3] == 1;
}

}  // namespace

extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
    int type = 0;
    socklen_t typeLength = sizeof type;
    if (!relaySet || address->sa_family != AF_INET || length < sizeof(sockaddr_in) ||
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) {
        return systemConnect()(fd, address, length);
    }
    sockaddr_in destination;
    std::memcpy(&destination, address, sizeof destination);
    // The handshake waits for the relay; the program gets back its socket
    // as it made it, connected.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
    bool ok = systemConnect()(fd, reinterpret_cast<const sockaddr*>(&relayAddress), sizeof relayAddress) == 0 &&
              askRelay(fd, destination);
    fcntl(fd, F_SETFL, flags);
    if (!ok) {
        errno = ECONNREFUSED;
        return -1;
    }
    return 0;
}
