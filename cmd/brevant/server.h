// The service's one central record, shared by the handlers of both listeners.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "cmd/brevant/identity.h"
#include "cmd/brevant/replies.h"
#include "lib/http/client.h"
#include "cmd/brevant/route.h"
#include "cmd/brevant/target_check.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/http/handler.h"
#include "platform/relay/netstack.h"

namespace brevant {

// Decides whether the caller may route through the client device with the
// given (trimmed, non-empty) peer ID. Any failure to ask counts as "no".
using clientAuthorizer = std::function<boost::asio::awaitable<bool>(lib::Context, actor, std::string clientID)>;

// A dialler into the network of the client device with the given peer ID,
// or nullptr when that device cannot be reached.
using netstackFactoryFunc = std::function<std::shared_ptr<relay::Netstack>(const std::string& clientID)>;

struct server {
    // Guards `routes`. Never held across an await: a coroutine may resume on
    // another thread, so replies are built under the lock and sent after it.
    mutable std::shared_mutex mu;
    std::string stateDir;
    std::string baseLabel;
    std::string publicBaseURL;
    std::map<std::string, route> routes;
    clientAuthorizer authorizeClient;
    netstackFactoryFunc netstackFactory;

    // The snapshot file that persists `routes` (snapshot.cpp).
    std::string snapshotPath() const;
    // Fills `routes` from the file; runs before any request, without the lock.
    lib::Error load();
    // Replaces the file with the whole map; the caller holds `mu` exclusively.
    lib::Error writeSnapshotLocked() const;
    // writeSnapshotLocked under `mu`.
    lib::Error writeSnapshot() const;

    lib::http::Handler routesHandler();
    lib::http::Handler proxyHandler();
    // The console (console.cpp): its page, and the one handler of its files.
    boost::asio::awaitable<void> handleIndex(lib::http::ResponseWriter& w, lib::http::Request& req);
    lib::http::Handler staticAssetsHandler();

    boost::asio::awaitable<void> handleHealth(lib::http::ResponseWriter& w, lib::http::Request& req);
    boost::asio::awaitable<void> handleListRoutes(lib::http::ResponseWriter& w, lib::http::Request& req);
    boost::asio::awaitable<void> handleCreateRoute(lib::http::ResponseWriter& w, lib::http::Request& req);
    boost::asio::awaitable<void> handleUpdateRoute(lib::http::ResponseWriter& w, lib::http::Request& req);
    boost::asio::awaitable<void> handleToggleRoute(lib::http::ResponseWriter& w, lib::http::Request& req);
    boost::asio::awaitable<void> handleDeleteRoute(lib::http::ResponseWriter& w, lib::http::Request& req);
    boost::asio::awaitable<void> handleListClients(lib::http::ResponseWriter& w, lib::http::Request& req);
    boost::asio::awaitable<void> handleTestTarget(lib::http::ResponseWriter& w, lib::http::Request& req);

    // One request to the target through the client device: whether any
    // answer came back, its status, or why not.
    boost::asio::awaitable<targetTestResponse> testTarget(lib::Context ctx, std::string clientID, std::string scheme,
                                                          std::string host, std::int64_t port, bool skipVerify);

    // The client device a request may use: `requested` trimmed, or the
    // caller's own device when that is blank. Empty when the caller has none
    // (reply 401) or may not use it (reply 403); the reply is then in `refusal`.
    boost::asio::awaitable<std::string> authorizedClient(lib::Context ctx, const actor& caller, std::string_view requested,
                                                         jsonReply& refusal);

    // The route's public URL: the public base URL with the host prefix, "-"
    // in front of its host; "" when that cannot be formed.
    std::string accessURL(const route& r) const;
    boost::asio::awaitable<void> handleProxy(lib::http::ResponseWriter& w, lib::http::Request& req);
};

// A dialler for the HTTP client: TCP connections through the netstack.
lib::http::Dialer dialThrough(std::shared_ptr<relay::Netstack> netstack);

// Creates the state directory and the server record, loads the snapshot
// file and writes it straight back.
lib::Result<std::unique_ptr<server>> newServerWithPublicBaseURL(const std::string& stateDir, const std::string& label,
                                                                const std::string& publicBaseURL,
                                                                clientAuthorizer authorizer);

// Creates `path` and every missing parent with `mode` (less the umask); an
// existing directory is accepted as it is.
lib::Error mkdirAll(const std::string& path, unsigned mode);

}  // namespace brevant
