// The data plane: the platform's ingress hands it every request for a
// route's public host, marked as internal and naming the route by its ID.

#include "cmd/brevant/header_hygiene.h"
#include "cmd/brevant/replies.h"
#include "cmd/brevant/server.h"
#include "lib/http/client/transport.h"
#include "lib/http/proxy/reverse_proxy.h"
#include "lib/log.h"
#include "lib/net_address.h"
#include "lib/text.h"

namespace brevant {

using lib::http::Request;
using lib::http::ResponseWriter;

namespace {

// The whole exchange with a target, answer body included, must end within this.
constexpr auto forwardDeadline = std::chrono::seconds(30);

// What forwarding uses of a route, copied under the lock. The rest (its
// note, owner and names) is not held for as long as the request lasts.
struct forwardedRoute {
    std::string ID;
    std::string ClientID;
    std::string Scheme;
    std::string Host;
    std::int64_t Port = 0;
    bool TLSInsecureSkipVerify = false;
};

// The enabled route stored under `id`, or nothing.
std::optional<forwardedRoute> enabledRoute(const routeMap& table, const std::string& id) {
    auto it = table.find(id);
    if (it == table.end() || !it->second.Enabled) return std::nullopt;
    const route& r = it->second;
    return forwardedRoute{r.ID, r.ClientID, r.Scheme, r.Host, r.Port, r.TLSInsecureSkipVerify};
}

lib::http::TransportOptions forwardingTransport(const forwardedRoute& target, std::shared_ptr<relay::Netstack> netstack,
                                                std::shared_ptr<lib::http::tlsSessionCache> sessions) {
    auto options = targetTransport(target.ClientID, std::move(netstack),
                                   target.Scheme == "https" && target.TLSInsecureSkipVerify, std::move(sessions));
    options.responseHeaderTimeout = std::chrono::seconds(30);
    return options;
}

}  // namespace

lib::http::Handler server::proxyHandler() {
    return [this](ResponseWriter& w, Request& req) { return handleProxy(w, req); };
}

boost::asio::awaitable<void> server::handleProxy(ResponseWriter& w, Request& req) {
    if (req.method == "CONNECT") {
        co_await writeError(w, 405, "CONNECT is not supported");
        co_return;
    }
    if (lib::http::firstValue(req.header, "X-Brevant-Internal") != "1") {
        co_await writeError(w, 404, "not found");
        co_return;
    }
    std::string routeID(lib::trimSpace(lib::http::firstValue(req.header, "X-Brevant-Route-ID")));
    if (routeID.empty()) {
        co_await writeError(w, 400, "missing route ID");
        co_return;
    }
    // A disabled route and a missing one get the same reply.
    std::optional<forwardedRoute> target = enabledRoute(*routesNow(), routeID);
    if (!target) {
        co_await writeError(w, 404, "route not found");
        co_return;
    }
    std::shared_ptr<relay::Netstack> netstack = netstackFactory ? netstackFactory(target->ClientID) : nullptr;
    if (!netstack) {
        co_await writeErrorCode(w, 503, "client_unavailable", "network proxy is unavailable");
        co_return;
    }
    lib::Context ctx = req.ctx;
    // A switched protocol (a WebSocket, say) may stay open as long as both ends like.
    if (lib::http::firstValue(req.header, "Upgrade").empty()) ctx = ctx.withTimeout(forwardDeadline);
    std::string address = lib::joinHostPort(target->Host, std::to_string(target->Port));
    lib::http::ReverseProxy proxy;
    proxy.transport = forwardingTransport(*target, netstack, tlsSessions);
    proxy.rewrite = [&](lib::http::ClientRequest& out, const Request&) {
        out.scheme = target->Scheme;
        out.address = address;
        out.header.set("Host", address);
        stripSensitiveHeaders(out.header);
    };
    proxy.errorHandler = [&](ResponseWriter& w, Request&, lib::Error err) -> boost::asio::awaitable<void> {
        lib::logf("upstream proxy route={} target={}://{}: {}", target->ID, target->Scheme, address, lib::errorText(err));
        co_await writeError(w, 502, "upstream connection failed");
    };
    co_await proxy.serve(w, req, ctx);
}

}  // namespace brevant
