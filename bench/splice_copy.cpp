// Whether splice(2) through a pipe pays for a plain download's copy: the
// CPU one thread spends moving 1 GiB from one loopback TCP connection to
// another, with read and write through a user buffer of 256 KiB (as the
// service copies a body) and with splice through a pipe of 1 MiB. Another
// thread sends the bytes and a third takes them, so that only the copy's
// own time is counted. Each way runs three times; the best is printed, and
// the ratio of splice to the buffer.
//
//   bench-splice_copy [MiB]
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace {

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

// A connected pair of loopback TCP sockets: {sender's end, receiver's end}.
std::pair<int, int> tcpPair() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        die("listen");
    }
    int sender = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("connect");
    int receiver = accept(listener, nullptr, nullptr);
    if (receiver < 0) die("accept");
    close(listener);
    return {sender, receiver};
}

double threadCPUSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void copyWithBuffer(int from, int to) {
    constexpr std::size_t size = 256 * 1024;
    auto buffer = std::make_unique_for_overwrite<char[]>(size);
    for (;;) {
        ssize_t n = read(from, buffer.get(), size);
        if (n <= 0) return;
        for (ssize_t sent = 0; sent < n;) {
            ssize_t m = write(to, buffer.get() + sent, static_cast<std::size_t>(n - sent));
            if (m <= 0) die("write");
            sent += m;
        }
    }
}

void copyWithSplice(int from, int to) {
    int pipe[2];
    if (pipe2(pipe, O_CLOEXEC) != 0) die("pipe");
    fcntl(pipe[1], F_SETPIPE_SZ, 1 << 20);
    for (;;) {
        ssize_t n = splice(from, nullptr, pipe[1], nullptr, 1 << 20, SPLICE_F_MOVE);
        if (n <= 0) break;
        for (ssize_t moved = 0; moved < n;) {
            ssize_t m = splice(pipe[0], nullptr, to, nullptr, static_cast<std::size_t>(n - moved), SPLICE_F_MOVE);
            if (m <= 0) die("splice");
            moved += m;
        }
    }
    close(pipe[0]);
    close(pipe[1]);
}

// The copy's CPU seconds for `bytes` sent through it.
double measure(void (*copy)(int, int), std::size_t bytes) {
    auto [source, in] = tcpPair();
    auto [out, sink] = tcpPair();
    std::thread sender([source = source, bytes] {
        std::string zeros(1 << 20, '\0');
        for (std::size_t sent = 0; sent < bytes;) {
            ssize_t n = write(source, zeros.data(), std::min(zeros.size(), bytes - sent));
            if (n <= 0) die("send");
            sent += static_cast<std::size_t>(n);
        }
        close(source);
    });
    std::thread taker([sink = sink] {
        std::string room(1 << 20, '\0');
        while (read(sink, room.data(), room.size()) > 0) {
        }
    });
    double before = threadCPUSeconds();
    copy(in, out);
    double spent = threadCPUSeconds() - before;
    shutdown(out, SHUT_WR);
    sender.join();
    taker.join();
    close(in);
    close(out);
    close(sink);
    return spent;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    std::size_t bytes = mib << 20;
    double buffered = 1e9, spliced = 1e9;
    for (int i = 0; i < 3; ++i) {
        buffered = std::min(buffered, measure(copyWithBuffer, bytes));
        spliced = std::min(spliced, measure(copyWithSplice, bytes));
    }
    double gib = static_cast<double>(bytes) / (1 << 30);
    std::printf("copy through a 256 KiB buffer  %.3f s/GiB\n", buffered / gib);
    std::printf("splice through a 1 MiB pipe    %.3f s/GiB   ratio %.2f\n", spliced / gib, spliced / buffered);
}
