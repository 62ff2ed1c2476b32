// devbox-ingress: the platform's ingress for local runs. Browsers call it on
// one port for both planes:
//   - the application's own host (--app-host): passed to the control plane
//     with a signed-in demo user's identity headers;
//   - "<host prefix>-<app host>": passed to the data plane, marked internal
//     and naming the route whose host prefix it is (read from the snapshot).
// With an app host under "localhost", browsers resolve every name to the
// loopback address, so no DNS set-up is needed.
//
//   devbox-ingress --listen ADDR --app-host HOST --state-dir DIR
//                  [--user ID] [--device ID] [--peer ID]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lib/http/io.h"
#include "lib/http/proxy/reverse_proxy.h"
#include "lib/http/server/router.h"
#include "lib/http/server/server.h"
#include "lib/json_decode.h"
#include "lib/log.h"
#include "lib/net_address.h"
#include "lib/text.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct settings {
    std::string listen = "127.0.0.1:8000";
    std::string appHost = "fwd.localhost";
    std::string stateDir;
    std::string user = "demo-user";
    std::string device = "demo-device";
    std::string peer = "demo-peer";
};

asio::awaitable<lib::Result<tcp::socket>> dialLoopback(lib::Context, std::string address) {
    auto executor = co_await asio::this_coro::executor;
    auto split = lib::splitHostPort(address);
    if (!split) co_return lib::fail(split.error());
    tcp::endpoint endpoint(asio::ip::make_address(split->first), static_cast<unsigned short>(std::stoi(split->second)));
    tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(endpoint, lib::http::useTuple);
    if (ec) co_return lib::fail(lib::systemError(ec));
    co_return socket;
}

// The ID of the route with this host prefix, or "".
std::string routeIDFor(const std::string& stateDir, const std::string& hostPrefix) {
    std::ifstream file(stateDir + "/route-snapshot.json");
    std::stringstream text;
    text << file.rdbuf();
    auto snapshot = lib::json::parseExactlyOne(text.str());
    if (!snapshot || !snapshot->is_object()) return {};
    auto* routes = snapshot->as_object().if_contains("routes");
    if (!routes || !routes->is_array()) return {};
    for (const auto& r : routes->as_array()) {
        const auto* o = r.if_object();
        if (!o) continue;
        auto* prefix = o->if_contains("host_prefix");
        auto* id = o->if_contains("id");
        if (prefix && id && prefix->is_string() && id->is_string() && prefix->as_string() == hostPrefix) {
            return std::string(id->as_string());
        }
    }
    return {};
}

const std::vector<std::string>& platformHeaders() {
    static const std::vector<std::string> names = {"X-HC-User-ID", "X-HC-Device-ID", "X-HC-Device-PeerID",
                                                   "X-Brevant-Internal", "X-Brevant-Route-ID"};
    return names;
}

asio::awaitable<void> forward(lib::http::ResponseWriter& w, lib::http::Request& req, std::string address,
                              std::map<std::string, std::string> headers) {
    lib::http::ReverseProxy proxy;
    proxy.transport = {.dial = dialLoopback};
    proxy.rewrite = [&](lib::http::ClientRequest& out, const lib::http::Request&) {
        out.address = address;
        // Nothing from the browser may claim an identity.
        for (const auto& name : platformHeaders()) out.header.erase(name);
        for (const auto& [name, value] : headers) out.header.set(name, value);
    };
    proxy.errorHandler = [](lib::http::ResponseWriter& w, lib::http::Request&, lib::Error err) -> asio::awaitable<void> {
        lib::logf("ingress: {}", lib::errorText(err));
        co_await lib::http::writeTextError(w, "Bad Gateway", 502);
    };
    co_await proxy.serve(w, req, req.ctx);
}

// Built outside the coroutine below: g++ 12 miscompiles such initialisers there.
std::map<std::string, std::string> identityHeaders(const settings& s) {
    return {{"X-HC-User-ID", s.user}, {"X-HC-Device-ID", s.device}, {"X-HC-Device-PeerID", s.peer}};
}

std::map<std::string, std::string> routeHeaders(const std::string& id) {
    return {{"X-Brevant-Internal", "1"}, {"X-Brevant-Route-ID", id}};
}

asio::awaitable<void> route(const settings& s, lib::http::ResponseWriter& w, lib::http::Request& req) {
    std::string host = lib::toLowerASCII(lib::http::firstValue(req.header, "Host"));
    if (auto split = lib::splitHostPort(host)) host = split->first;
    if (host == s.appHost) {
        co_await forward(w, req, "127.0.0.1:8080", identityHeaders(s));
        co_return;
    }
    std::string suffix = "-" + s.appHost;
    if (host.size() > suffix.size() && host.ends_with(suffix)) {
        std::string id = routeIDFor(s.stateDir, host.substr(0, host.size() - suffix.size()));
        if (!id.empty()) {
            co_await forward(w, req, "127.0.0.1:8081", routeHeaders(id));
            co_return;
        }
    }
    co_await lib::http::writeTextError(w, "no such host: " + host, 404);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--listen") s.listen = value;
        else if (flag == "--app-host") s.appHost = value;
        else if (flag == "--state-dir") s.stateDir = value;
        else if (flag == "--user") s.user = value;
        else if (flag == "--device") s.device = value;
        else if (flag == "--peer") s.peer = value;
        else {
            std::fprintf(stderr, "devbox-ingress: unknown flag %s\n", flag.c_str());
            return 2;
        }
    }
    asio::io_context io;
    lib::http::Server server([&s](lib::http::ResponseWriter& w, lib::http::Request& req) { return route(s, w, req); });
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        lib::Error err = co_await server.listenAndServe(s.listen);
        lib::logf("devbox-ingress: {}", lib::errorText(err));
        std::exit(1);
    }, asio::detached);
    io.run();
}
