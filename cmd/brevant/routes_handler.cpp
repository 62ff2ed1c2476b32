// The control plane's router: which method and path reach which handler.
#include <boost/json/value.hpp>

#include "cmd/brevant/replies.h"
#include "cmd/brevant/server.h"
#include "lib/http/server/router.h"

namespace brevant {
namespace {

using lib::http::Request;
using lib::http::ResponseWriter;

}  // namespace

// The returned handler shares ownership of the router, so the routes live as long as any copy of
// it. The bound methods hold a plain this pointer, so the server must outlive the handler.
lib::http::Handler server::routesHandler() {
    auto router = std::make_shared<lib::http::Router>();
    auto staticAssets = staticAssetsHandler();
    // Turns a member function into a handler. The writer and request are passed on by reference,
    // so both must stay alive until the returned awaitable has finished.
    auto bind = [this](auto method) {
        return [this, method](ResponseWriter& w, Request& req) { return (this->*method)(w, req); };
    };
    router->handle("GET /", bind(&server::handleIndex));
    router->handle("GET /assets/", staticAssets);
    router->handle("GET /icon.png", [staticAssets](ResponseWriter& w, Request& req) {
        // Set before the asset handler runs, because headers must be in place before it writes the
        // response. Only this path gets the header here; /assets/ goes to staticAssets directly.
        w.header().set("Cache-Control", "no-cache");
        return staticAssets(w, req);
    });
    router->handle("GET /healthz", bind(&server::handleHealth));
    router->handle("GET /api/routes", bind(&server::handleListRoutes));
    router->handle("GET /api/clients", bind(&server::handleListClients));
    router->handle("POST /api/targets/test", bind(&server::handleTestTarget));
    router->handle("POST /api/routes", bind(&server::handleCreateRoute));
    router->handle("PUT /api/routes/{id}", bind(&server::handleUpdateRoute));
    router->handle("PATCH /api/routes/{id}", bind(&server::handleToggleRoute));
    router->handle("DELETE /api/routes/{id}", bind(&server::handleDeleteRoute));
    return [router](ResponseWriter& w, Request& req) { return router->serve(w, req); };
}

namespace {
boost::json::object healthObject() { return {{"status", "ok"}}; }
}  // namespace

boost::asio::awaitable<void> server::handleHealth(ResponseWriter& w, Request&) {
    co_await writeJSON(w, 200, healthObject());
}

}  // namespace brevant
