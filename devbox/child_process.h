// Real peers for tests and benchmarks: a program run as a child process for
// as long as its owner lives, and free loopback ports to start it on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

#include "lib/error.h"

namespace devbox {

class childProcess {
public:
    // Starts argv[0] (looked up in PATH) with the arguments; output is discarded.
    static lib::Result<childProcess> start(std::vector<std::string> argv);
    childProcess(childProcess&& other) noexcept;
    childProcess& operator=(childProcess&&) = delete;
    // Ends the process (SIGTERM, then SIGKILL) and reaps it.
    ~childProcess();
    pid_t pid() const { return pid_; }

private:
    explicit childProcess(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
std::uint16_t freePort();

// Waits (up to the limit) until something accepts on 127.0.0.1:port.
lib::Error waitForPort(std::uint16_t port, int limitMillis = 5000);

// microsocks, a real SOCKS5 server, on 127.0.0.1 at a free port.
struct socksServer {
    childProcess process;
    std::uint16_t port;
};
lib::Result<socksServer> startSocksServer();

// Dante, a real SOCKS5 server that also implements BIND and UDP ASSOCIATE, on
// 127.0.0.1 at a free port, with a configuration of its own written in `dir`.
// It must run as root (a network namespace's root will do).
lib::Result<socksServer> startDanteServer(const std::filesystem::path& dir);

// Runs this program again (argv) inside scripts/in-netns, a network namespace
// of its own with only loopback, unless it already runs in one. Returns only
// when it cannot.
lib::Error enterNetns(char** argv);

}  // namespace devbox
