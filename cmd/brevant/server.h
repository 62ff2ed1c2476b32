// The service's one central record, shared by the handlers of both listeners.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <expected>
#include <map>
#include <optional>
#include <memory>
#include <string>

#include "cmd/brevant/identity.h"
#include "cmd/brevant/replies.h"
#include "cmd/brevant/snapshot.h"
#include "lib/http/client/tls_session_cache.h"
#include "lib/http/client/transport.h"
#include "cmd/brevant/route.h"
#include "cmd/brevant/target_check.h"
#include "lib/async_mutex.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/http/server/handler.h"
#include "platform/relay/netstack.h"

namespace brevant {

// Decides whether the caller may route through the client device with the
// given peer ID. Any failure to ask counts as "no". It takes no context: the
// answer must not depend on whether the caller is still listening.
using clientAuthorizer = std::function<boost::asio::awaitable<bool>(actor, std::string clientID)>;

// A dialler into the network of the client device with the given peer ID,
// or nullptr when that device cannot be reached.
using netstackFactoryFunc = std::function<std::shared_ptr<relay::Netstack>(const std::string& clientID)>;

using routeMap = std::map<std::string, route>;

// One change of the routes map: the route stored under `id` afterwards
// (nothing: the route is removed), and the reply when it has been persisted.
struct routeChange {
    std::string id;
    std::optional<route> next;
    jsonReply success;
};
// A change, or the reply that refuses it.
using routeDecision = std::expected<routeChange, jsonReply>;

struct server {
    // Writers queue here, one at a time: each decides against the latest
    // table, writes the snapshot file and only then publishes. Readers never
    // take it, so forwarding and listing never wait for a writer or its disk.
    mutable lib::AsyncMutex writers;
    std::string stateDir;
    std::string baseLabel;
    std::string publicBaseURL;
    // Holds the snapshot file's text while it is written; kept from one
    // write to the next so that its memory is reused. Guarded by `writers`.
    mutable std::string snapshotBuffer;
    // Flushes the state directory after each rename of the snapshot file;
    // tests put a failing one in its place.
    std::function<lib::Error(const std::string& dir)> syncStateDirectory = syncDirectory;
    clientAuthorizer authorizeClient;
    netstackFactoryFunc netstackFactory;
    // TLS sessions of forwarded requests and target tests, which later ones
    // resume: kept per client device, target and verification setting, so
    // that none crosses from one device's network to another's. Sessions
    // only; every request still dials and closes its own connection.
    std::shared_ptr<lib::http::tlsSessionCache> tlsSessions = std::make_shared<lib::http::tlsSessionCache>();

    // The published route table: immutable, replaced whole. Readers take the
    // current one and go; it stays valid for as long as they hold it.
    std::shared_ptr<const routeMap> routesNow() const { return published_.load(); }
    // Makes `next` the table that every later reader sees.
    void publishRoutes(routeMap next) { published_.store(std::make_shared<const routeMap>(std::move(next))); }

    // The snapshot file that persists the routes (snapshot.cpp).
    std::string snapshotPath() const;
    // Adds the file's routes to the table; runs before any request.
    lib::Error load();
    // Adds the routes of a snapshot file's content to the table, all of them
    // or, on an error, none.
    lib::Error loadSnapshot(std::string_view content);
    // Replaces the file with the whole map; the caller holds `writers`.
    // Blocks on the disk: request handlers go through commitRouteChange,
    // which runs it on the blocking worker.
    lib::Error writeSnapshotLocked(const routeMap& routes) const;
    // Writes the published table under `writers`, for start-up, before
    // anything else can compete for the lock.
    lib::Error writeSnapshot() const;

    // Waits its turn among the writers (a wait that ends with `ctx`, for a
    // caller that has gone away), lets `decide` look at the latest table and
    // either refuse (its reply is returned, nothing changes) or name one
    // change; writes the changed table to the snapshot file and publishes it
    // once the file is in place. When the write fails, nothing is published
    // and the answer is 500: the table and the file change together.
    boost::asio::awaitable<jsonReply> commitRouteChange(lib::Context ctx,
                                                        std::function<routeDecision(const routeMap&)> decide);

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

    // Whether the caller may route through `clientID`; when not, `refusal`
    // holds the reply: 401 when the ID is empty, 403 when the authorizer says
    // no. (A bool and an out-parameter rather than an expected value: g++ 12
    // miscompiles a coroutine that returns one built from its argument.)
    boost::asio::awaitable<bool> clientAllowed(const actor& caller, const std::string& clientID, jsonReply& refusal);

    // The route's public URL: the public base URL with the host prefix, "-"
    // in front of its host; "" when that cannot be formed.
    std::string accessURL(const route& r) const;
    boost::asio::awaitable<void> handleProxy(lib::http::ResponseWriter& w, lib::http::Request& req);

private:
    std::atomic<std::shared_ptr<const routeMap>> published_{std::make_shared<const routeMap>()};
};

// The client device a request body names: trimmed, or the caller's own
// device when blank.
std::string chosenClient(const actor& caller, std::string_view named);

// A dialler for the HTTP client: TCP connections through the netstack.
lib::http::Dialer dialThrough(std::shared_ptr<relay::Netstack> netstack);

// The transport settings shared by forwarded requests and target tests: a
// target in the network of client device `clientID`, reached through
// `netstack`, its certificate checked unless `skipVerify`, its TLS sessions
// resumed from and kept in `sessions` under that device.
lib::http::TransportOptions targetTransport(const std::string& clientID, std::shared_ptr<relay::Netstack> netstack,
                                            bool skipVerify, std::shared_ptr<lib::http::tlsSessionCache> sessions);

// Creates the state directory and the server record, loads the snapshot
// file and writes it straight back.
lib::Result<std::unique_ptr<server>> newServerWithPublicBaseURL(const std::string& stateDir, const std::string& label,
                                                                const std::string& publicBaseURL,
                                                                clientAuthorizer authorizer);

// Creates `path` and every missing parent with `mode` (less the umask); an
// existing directory is accepted as it is.
lib::Error mkdirAll(const std::string& path, unsigned mode);

}  // namespace brevant
