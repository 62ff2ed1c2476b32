// The data plane: the platform's ingress hands it every request for a
// route's public host, marked as internal and naming the route by its ID.
#include <mutex>

#include "cmd/brevant/replies.h"
#include "cmd/brevant/server.h"
#include "lib/text.h"

namespace brevant {

using lib::http::Request;
using lib::http::ResponseWriter;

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
    std::optional<route> target;
    {
        std::shared_lock lock(mu);
        if (auto it = routes.find(routeID); it != routes.end()) target = it->second;
    }
    if (!target || !target->Enabled) {
        co_await writeError(w, 404, "route not found");
        co_return;
    }
    std::shared_ptr<relay::Netstack> netstack = netstackFactory ? netstackFactory(target->ClientID) : nullptr;
    if (!netstack) {
        co_await writeErrorCode(w, 503, "client_unavailable", "network proxy is unavailable");
        co_return;
    }
    // Forwarding through the relay arrives with the relay client.
    co_await writeError(w, 502, "upstream connection failed");
}

}  // namespace brevant
