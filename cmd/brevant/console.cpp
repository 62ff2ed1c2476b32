// The browser console: its page for signed-in callers, and its script, style
// sheet and icon for anyone, all from the files built into the executable.
#include <optional>
#include <string>

#include "cmd/brevant/console_files.h"
#include "cmd/brevant/replies.h"
#include "cmd/brevant/server.h"
#include "lib/http/files/accept_encoding.h"
#include "lib/http/server/router.h"

namespace brevant {

namespace {
constexpr std::string_view contentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'";

// The files under /assets/ carry their content's hash in their names: a
// name never changes its bytes, so browsers and caches keep them for good
// and a new build is fetched under its new names.
constexpr std::string_view hashedAssetDir = "/assets/";
constexpr std::string_view hashedAssetCaching = "public, max-age=31536000, immutable";

// The name in the console's file tree of the hashed asset a request path
// names, or nothing when it names none.
std::optional<std::string> hashedAssetName(const lib::http::FileSet& dist, std::string_view requestPath) {
    std::string path = lib::http::unescape(requestPath);
    if (!path.starts_with(hashedAssetDir)) return std::nullopt;
    std::string_view file = std::string_view(path).substr(hashedAssetDir.size());
    if (file.empty() || file.find('/') != std::string_view::npos) return std::nullopt;
    std::string name = path.substr(1);
    if (!dist.read(name)) return std::nullopt;
    return name;
}

// The gzip copy of a file, sent whole: byte ranges are always counted in
// the file as it is, so this reply offers none.
boost::asio::awaitable<void> writeGzipVariant(lib::http::ResponseWriter& w, std::string_view name, std::string_view bytes) {
    w.header().set("Content-Type", std::string(lib::http::contentTypeByExtension(name)));
    w.header().set("Content-Encoding", "gzip");
    w.header().set("Content-Length", std::to_string(bytes.size()));
    w.writeHeader(200);
    co_await w.write(bytes);
}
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
    auto gzipped = consoleGzipFiles().sub("web/dist").value_or(lib::http::FileSet());
    auto files = lib::http::stripPrefix("/", lib::http::fileServer(*dist));
    return [dist = std::move(*dist), gzipped = std::move(gzipped), files = std::move(files)](
               lib::http::ResponseWriter& w, lib::http::Request& req) -> boost::asio::awaitable<void> {
        auto name = hashedAssetName(dist, req.path);
        if (!name) {
            co_await files(w, req);
            co_return;
        }
        w.header().set("Cache-Control", std::string(hashedAssetCaching));
        auto encoded = gzipped.read(*name);
        if (!encoded) {
            co_await files(w, req);
            co_return;
        }
        w.header().set("Vary", "Accept-Encoding");
        if (lib::http::firstValue(req.header, "Range").empty() &&
            lib::http::chooseCoding(lib::http::firstValue(req.header, "Accept-Encoding"), {"gzip"}) == "gzip") {
            co_await writeGzipVariant(w, *name, *encoded);
            co_return;
        }
        co_await files(w, req);
    };
}

}  // namespace brevant
