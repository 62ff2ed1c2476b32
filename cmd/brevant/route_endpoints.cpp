// The route endpoints: list, create, update, toggle and delete the caller's
// routes. Listing reads the published table. Slow preparation (body,
// authorizer, validation) runs outside the writers' lock; the change, the
// snapshot write and the decision on the reply run under it
// (commitRouteChange), which is released before the reply is sent.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/parse.hpp>
#include <algorithm>

#include "cmd/brevant/replies.h"
#include "cmd/brevant/request_body.h"
#include "cmd/brevant/route.h"
#include "cmd/brevant/server.h"
#include "lib/blocking.h"
#include "lib/log.h"
#include "lib/net_address.h"
#include "lib/text.h"

namespace brevant {

using lib::http::Request;
using lib::http::ResponseWriter;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

jsonReply routeNotFound() { return errorReply(404, "route not found"); }
jsonReply nameConflict() { return errorCodeReply(409, "route_name_conflict", "route name is already in use"); }
jsonReply persistFailed() { return errorReply(500, "persist route snapshot"); }
jsonReply missingRouteID() { return errorReply(400, "missing route ID"); }

// Whether a route other than `exceptID` already uses the host prefix.
bool hostPrefixTaken(const routeMap& routes, const std::string& hostPrefix,
                     const std::string& exceptID = {}) {
    return std::any_of(routes.begin(), routes.end(), [&](const auto& entry) {
        return entry.first != exceptID && entry.second.HostPrefix == hostPrefix;
    });
}

// The caller's route with this ID, or nullptr: another user's route is
// treated as missing.
const route* ownedRoute(const routeMap& routes, const std::string& id, const std::string& uid) {
    auto it = routes.find(id);
    return it != routes.end() && it->second.OwnerUID == uid ? &it->second : nullptr;
}

// The public base URL taken apart once, so that the access URLs of many
// routes are built without parsing it again: an access URL is the base URL
// with the host prefix and "-" put in front of its host.
class accessURLBuilder {
public:
    explicit accessURLBuilder(const std::string& publicBaseURL) {
        if (publicBaseURL.empty()) return;
        auto parsed = boost::urls::parse_uri(publicBaseURL);
        if (!parsed || parsed->scheme().empty() || parsed->encoded_host().empty()) return;
        hostName_ = parsed->host_address();
        if (hostName_.empty()) return;
        head_ = std::string(parsed->scheme()) + "://";
        if (parsed->has_userinfo()) head_ += std::string(parsed->encoded_userinfo()) + "@";
        port_ = parsed->port();
        tail_ = parsed->encoded_path();
        if (parsed->has_query()) tail_ += "?" + std::string(parsed->encoded_query());
        if (parsed->has_fragment()) tail_ += "#" + std::string(parsed->encoded_fragment());
        usable_ = true;
    }

    // "" when no URL can be formed.
    std::string operator()(const std::string& hostPrefix) const {
        if (!usable_ || hostPrefix.find('.') != std::string::npos) return {};
        std::string host = hostPrefix + "-" + hostName_;
        if (!port_.empty()) host = lib::joinHostPort(host, port_);
        return head_ + host + tail_;
    }

private:
    bool usable_ = false;
    std::string head_;  // scheme, "://" and user information
    std::string hostName_;
    std::string port_;
    std::string tail_;  // path, query and fragment
};

// About what one route with its access URL takes in the list reply.
constexpr std::size_t listedRouteBytes = 400;

// The list reply's body: the caller's routes, oldest first, each with its
// access URL.
std::string routeListBody(const server& s, const routeMap& routes, const std::string& uid) {
    std::vector<const route*> owned;
    for (const auto& [id, r] : routes) {
        if (r.OwnerUID == uid) owned.push_back(&r);
    }
    std::sort(owned.begin(), owned.end(), [](const route* a, const route* b) { return a->CreatedAt < b->CreatedAt; });
    accessURLBuilder accessURL(s.publicBaseURL);
    return jsonBody([&](lib::json::encoder& out) {
        out.beginObject();
        out.key("base_label");
        out.string(s.baseLabel);
        out.key("public_base_url");
        out.string(s.publicBaseURL);
        out.key("routes");
        out.beginArray();
        for (const route* r : owned) encodeJSON(out, routeView{*r, accessURL(r->HostPrefix)});
        out.endArray();
        out.endObject();
    }, (owned.size() + 1) * listedRouteBytes);
}

jsonReply routeReply(int status, const route& r) {
    return {status, jsonBody([&r](lib::json::encoder& out) { encodeJSON(out, r); })};
}

}  // namespace

std::string server::accessURL(const route& r) const { return accessURLBuilder(publicBaseURL)(r.HostPrefix); }

boost::asio::awaitable<void> server::handleListRoutes(ResponseWriter& w, Request& req) {
    auto caller = co_await authenticatedActor(w, req);
    if (!caller) co_return;
    std::string body = routeListBody(*this, *routesNow(), caller->uid);
    co_await writeJSONBody(w, 200, body);
}

boost::asio::awaitable<jsonReply> server::commitRouteChange(lib::Context ctx,
                                                            std::function<routeDecision(const routeMap&)> decide) {
    auto turn = co_await (writers.lock() || ctx.wait());
    // The caller has gone away while waiting: nobody reads this reply.
    if (turn.index() != 0) co_return errorReply(503, lib::errorText(ctx.err()));
    auto current = routesNow();
    auto change = decide(*current);
    if (!change) co_return std::move(change.error());
    routeMap next = *current;
    if (change->next) next[change->id] = std::move(*change->next);
    else next.erase(change->id);
    lib::Error err = co_await lib::runBlocking([this, &next] { return writeSnapshotLocked(next); });
    if (err) {
        // The reply cannot say why; the operator must be able to.
        lib::logf("persist route snapshot: {}", lib::errorText(err));
        co_return persistFailed();
    }
    publishRoutes(std::move(next));
    co_return std::move(change->success);
}

boost::asio::awaitable<void> server::handleCreateRoute(ResponseWriter& w, Request& req) {
    auto caller = co_await authenticatedActor(w, req);
    if (!caller) co_return;
    createRouteRequest body;
    auto fields = jsonFields(body);
    if (!co_await readJSONBody(w, req, routeBodyLimit, fields)) co_return;

    std::string clientID = chosenClient(*caller, body.ClientID);
    jsonReply refusal;
    if (!co_await clientAllowed(*caller, clientID, refusal)) {
        co_await writeReply(w, refusal);
        co_return;
    }
    auto created = newRoute(caller->uid, clientID, baseLabel, body);
    if (!created) {
        co_await writeValidationError(w, created.error());
        co_return;
    }
    std::function<routeDecision(const routeMap&)> decide = [&](const routeMap& current) -> routeDecision {
        if (hostPrefixTaken(current, created->HostPrefix)) return std::unexpected(nameConflict());
        return routeChange{created->ID, *created, routeReply(201, *created)};
    };
    auto reply = co_await commitRouteChange(req.ctx, std::move(decide));
    co_await writeReply(w, reply);
}

boost::asio::awaitable<void> server::handleUpdateRoute(ResponseWriter& w, Request& req) {
    auto caller = co_await authenticatedActor(w, req);
    if (!caller) co_return;
    std::string id = req.pathValue("id");
    if (id.empty()) {
        co_await writeReply(w, missingRouteID());
        co_return;
    }
    updateRouteRequest body;
    auto fields = jsonFields(body);
    if (!co_await readJSONBody(w, req, routeBodyLimit, fields)) co_return;

    std::optional<route> stored;
    if (const route* found = ownedRoute(*routesNow(), id, caller->uid)) stored = *found;
    if (!stored) {
        co_await writeReply(w, routeNotFound());
        co_return;
    }
    // Without a "client_id" the route keeps its device, exactly as stored,
    // and the authorizer is asked about it again.
    std::string clientID = body.ClientID ? chosenClient(*caller, *body.ClientID) : stored->ClientID;
    jsonReply refusal;
    if (!co_await clientAllowed(*caller, clientID, refusal)) {
        co_await writeReply(w, refusal);
        co_return;
    }
    createRouteRequest settings{body.Name, body.Note, body.Scheme, body.Host, body.Port, clientID,
                                body.TLSInsecureSkipVerify};
    auto updated = newRoute(stored->OwnerUID, clientID, baseLabel, settings);
    if (!updated) {
        co_await writeValidationError(w, updated.error());
        co_return;
    }
    std::function<routeDecision(const routeMap&)> decide = [&](const routeMap& current) -> routeDecision {
        const route* found = ownedRoute(current, id, caller->uid);
        if (!found) return std::unexpected(routeNotFound());
        updated->ID = found->ID;
        updated->CreatedAt = found->CreatedAt;
        updated->Enabled = found->Enabled;
        if (hostPrefixTaken(current, updated->HostPrefix, id)) return std::unexpected(nameConflict());
        return routeChange{id, *updated, routeReply(200, *updated)};
    };
    auto reply = co_await commitRouteChange(req.ctx, std::move(decide));
    co_await writeReply(w, reply);
}

boost::asio::awaitable<void> server::handleToggleRoute(ResponseWriter& w, Request& req) {
    auto caller = co_await authenticatedActor(w, req);
    if (!caller) co_return;
    std::string id = req.pathValue("id");
    if (id.empty()) {
        co_await writeReply(w, missingRouteID());
        co_return;
    }
    toggleRouteRequest body;
    auto fields = jsonFields(body);
    if (!co_await readJSONBody(w, req, toggleBodyLimit, fields)) co_return;
    if (!body.Enabled) {
        co_await writeReply(w, errorReply(400, "enabled is required"));
        co_return;
    }
    std::function<routeDecision(const routeMap&)> decide = [&](const routeMap& current) -> routeDecision {
        const route* found = ownedRoute(current, id, caller->uid);
        if (!found) return std::unexpected(routeNotFound());
        route toggled = *found;
        toggled.Enabled = *body.Enabled;
        return routeChange{id, toggled, routeReply(200, toggled)};
    };
    auto reply = co_await commitRouteChange(req.ctx, std::move(decide));
    co_await writeReply(w, reply);
}

boost::asio::awaitable<void> server::handleDeleteRoute(ResponseWriter& w, Request& req) {
    auto caller = co_await authenticatedActor(w, req);
    if (!caller) co_return;
    std::string id = req.pathValue("id");
    if (id.empty()) {
        co_await writeReply(w, missingRouteID());
        co_return;
    }
    std::function<routeDecision(const routeMap&)> decide = [&](const routeMap& current) -> routeDecision {
        if (!ownedRoute(current, id, caller->uid)) return std::unexpected(routeNotFound());
        return routeChange{id, std::nullopt, {204, {}}};
    };
    auto reply = co_await commitRouteChange(req.ctx, std::move(decide));
    co_await writeReply(w, reply);
}

}  // namespace brevant
