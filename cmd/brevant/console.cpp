// The browser console: its page for signed-in callers, and its script, style
// sheet and icon for anyone, all from the files built into the executable.
#include "cmd/brevant/console_files.h"
#include "cmd/brevant/replies.h"
#include "cmd/brevant/server.h"

namespace brevant {

namespace {
constexpr std::string_view contentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'";
}  // namespace

boost::asio::awaitable<void> server::handleIndex(lib::http::ResponseWriter& w, lib::http::Request& req) {
    if (!co_await authenticatedActor(w, req)) co_return;
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.header().set("Cache-Control", "no-store");
    w.header().set("Content-Security-Policy", std::string(contentSecurityPolicy));
    auto page = consoleFiles().read("web/dist/index.html");
    if (!page) {
        co_await writeErrorCode(w, 500, "web_asset_unavailable", "management page is unavailable");
        co_return;
    }
    co_await w.write(*page);
}

lib::http::Handler server::staticAssetsHandler() {
    auto dist = consoleFiles().sub("web/dist");
    if (!dist) {
        return [](lib::http::ResponseWriter& w, lib::http::Request&) -> boost::asio::awaitable<void> {
            co_await writeErrorCode(w, 500, "web_asset_unavailable", "management assets are unavailable");
        };
    }
    return lib::http::stripPrefix("/", lib::http::fileServer(std::move(*dist)));
}

}  // namespace brevant
