// Process entry: read the environment, build the server, run both listeners
// until the first of them stops.
#include <csignal>
#include <cstdlib>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "cmd/brevant/clients.h"
#include "cmd/brevant/names.h"
#include "cmd/brevant/server.h"
#include "lib/cpus.h"
#include "lib/descriptors.h"
#include "lib/environment.h"
#include "lib/http/server/server.h"
#include "lib/io_pool.h"
#include "lib/log.h"
#include "lib/text.h"

namespace {

constexpr const char* defaultStateDir = "/zvnapp/var";
constexpr const char* controlPlaneAddress = ":8080";
constexpr const char* dataPlaneAddress = "127.0.0.1:8081";

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Listener errors, with room for both listeners so neither ever waits.
class errorQueue {
public:
    void put(lib::Error err) {
        std::lock_guard lock(mu_);
        entries_.push_back(std::move(err));
        ready_.notify_one();
    }
    lib::Error waitFirst() {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [this] { return !entries_.empty(); });
        return entries_.front();
    }

private:
    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<lib::Error> entries_;
};

[[noreturn]] void exitWith(int status) {
    // Requests in flight end with the process; nothing is torn down first.
    std::_Exit(status);
}

// The listeners' limits on silent clients. Tests shorten them so as not to
// wait minutes; the platform sets neither variable.
lib::http::ConnectionLimits connectionLimits() {
    lib::http::ConnectionLimits limits;
    if (auto ms = lib::millisecondsFromEnvironment("BREVANT_TEST_HEADER_TIMEOUT_MS")) limits.headerRead = *ms;
    if (auto ms = lib::millisecondsFromEnvironment("BREVANT_TEST_IDLE_TIMEOUT_MS")) limits.idle = *ms;
    return limits;
}

boost::asio::awaitable<void> serve(std::string address, lib::http::Handler handler, lib::IOPool& io,
                                   errorQueue& errors) {
    lib::http::Server httpServer(std::move(handler), connectionLimits(), [&io] { return io.next(); });
    errors.put(co_await httpServer.listenAndServe(std::move(address)));
}

}  // namespace

int main() {
    // A peer that goes away must fail a write, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Every connection and tunnel holds descriptors: use all the system grants.
    lib::raiseDescriptorLimit();

    std::string stateDir = env("BREVANT_STATE_DIR");
    std::string label = brevant::baseLabel(env("ZORVANE_APP_DOMAIN"));
    if (label.empty()) {
        lib::logLine("ZORVANE_APP_DOMAIN must provide the assigned application domain");
        exitWith(1);
    }
    std::string scheme = lib::toLower(lib::trimSpace(env("BREVANT_PUBLIC_SCHEME")));
    if (scheme.empty()) scheme = "https";
    auto publicBaseURL = brevant::publicBaseURLFromAppDomain(env("ZORVANE_APP_DOMAIN"), scheme);
    if (!publicBaseURL) {
        lib::logf("initialize public URL: {}", lib::errorText(publicBaseURL.error()));
        exitWith(1);
    }
    auto srv = brevant::newServerWithPublicBaseURL(stateDir.empty() ? defaultStateDir : stateDir, label,
                                                   *publicBaseURL, brevant::defaultClientAuthorizer);
    if (!srv) {
        lib::logf("initialize state: {}", lib::errorText(srv.error()));
        exitWith(1);
    }
    brevant::server& s = **srv;

    lib::logf("starting Brevant control plane on {} with base label {}", controlPlaneAddress, lib::quote(s.baseLabel));
    lib::logf("starting private data plane on {}", dataPlaneAddress);

    errorQueue errors;
    // One event loop per CPU the process may use, not per CPU the machine has.
    lib::IOPool io(lib::usableCPUs());
    boost::asio::co_spawn(io.next(), serve(dataPlaneAddress, s.proxyHandler(), io, errors), boost::asio::detached);
    boost::asio::co_spawn(io.next(), serve(controlPlaneAddress, s.routesHandler(), io, errors), boost::asio::detached);

    lib::Error first = errors.waitFirst();
    if (!first) exitWith(0);
    lib::logf("serve brevant: {}", lib::errorText(first));
    exitWith(1);
}
