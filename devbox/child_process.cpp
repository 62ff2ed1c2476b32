/*
 * Runs helper programs as child processes and finds loopback ports for them. Each server starter
 * takes a port from freePort, spawns the server through childProcess::start, then lets waitForPort
 * confirm that it accepts connections before returning process and port together. The childProcess
 * object owns the child, so a starter that fails after the spawn also ends it. enterNetns stands
 * apart: it replaces the running program with a script that is given the same arguments.
 */
#include "devbox/child_process.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace devbox {
namespace {

struct fd {
    int value;
    ~fd() {
        if (value >= 0) ::close(value);
    }
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

}  // namespace

lib::Result<childProcess> childProcess::start(std::vector<std::string> argv) {
    std::vector<char*> args;
    // The pointers refer to the strings inside argv, so argv must stay unchanged until the spawn
    // call returns.
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return lib::fail(lib::wrapError("start " + argv[0], lib::systemError(rc)));
    return childProcess(pid);
}

// The source keeps -1, so its destructor does nothing and a single object signals and reaps the
// child.
childProcess::childProcess(childProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

childProcess::~childProcess() {
    // Besides marking a moved-from object, this keeps 0 and -1 away from kill, which would signal
    // whole sets of processes.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // 200 polls of 5 ms give the child about one second to exit after SIGTERM; then it is killed
    // and reaped by a blocking wait.
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

std::uint16_t freePort() {
    fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    // Port 0 lets the kernel choose; getsockname then reads the choice back into addr.
    auto addr = loopback(0);
    ::bind(s.value, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(s.value, reinterpret_cast<sockaddr*>(&addr), &length);
    return ntohs(addr.sin_port);
}

lib::Error waitForPort(std::uint16_t port, int limitMillis) {
    auto addr = loopback(port);
    // Counts only the sleeps: 5000 allows 500 attempts, and a limit of 0 makes none. Each attempt
    // takes a new socket, since one whose connect failed cannot be reused portably.
    for (int waited = 0; waited < limitMillis; waited += 10) {
        fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        if (::connect(s.value, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lib::newError("nothing listens on 127.0.0.1:" + std::to_string(port));
}

lib::Result<socksServer> startSocksServer() {
    auto port = freePort();
    auto process = childProcess::start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)});
    if (!process) return lib::fail(process.error());
    if (auto err = waitForPort(port)) return lib::fail(err);
    return socksServer{std::move(*process), port};
}

lib::Result<socksServer> startDanteServer(const std::filesystem::path& dir) {
    auto port = freePort();
    auto config = dir / "danted.conf";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before danted starts.
    std::ofstream(config) << "logoutput: stderr\n"
                          << "internal: 127.0.0.1 port = " << port << "\n"
                          << "external: 127.0.0.1\n"
                          << "clientmethod: none\nsocksmethod: none\n"
                          << "user.privileged: root\nuser.unprivileged: nobody\n"
                          << "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                          << "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0\n"
                          << "  command: bind connect udpassociate bindreply udpreply }\n";
    auto process = childProcess::start({"danted", "-f", config.string()});
    if (!process) return lib::fail(process.error());
    if (auto err = waitForPort(port)) return lib::fail(err);
    return socksServer{std::move(*process), port};
}

lib::Error enterNetns(char** argv) {
    // The same mark as the benchmark scripts' enter_netns.
    const char* mark = std::getenv("IN_NETNS");
    // The mark is set before execv and inherited, so the second run returns here instead of
    // entering again.
    if (mark && std::string(mark) == "1") return nullptr;
    ::setenv("IN_NETNS", "1", 1);
    const std::string script = std::string(BREVANT_SOURCE_DIR) + "/scripts/in-netns";
    std::vector<char*> args{const_cast<char*>(script.c_str())};
    for (char** arg = argv; *arg; ++arg) args.push_back(*arg);
    args.push_back(nullptr);
    ::execv(script.c_str(), args.data());
    return lib::wrapError("run " + script, lib::systemError(errno));
}

}  // namespace devbox
