/*
 * Asks the platform's gateway for a user's devices and uses the answer in two ways: as the JSON
 * reply to a list request, and to decide whether a caller may use a given device. Both paths go
 * through listOwnedClients, which turns the gateway's reply into clientInfo values with clientsOf.
 * A failed listing becomes a 503 reply on the first path and a plain false on the second. Listings
 * are not kept between calls, so a new one sees the devices as they are at that moment.
 */
#include "cmd/brevant/clients.h"

#include <algorithm>
#include <boost/json/array.hpp>

#include "cmd/brevant/replies.h"
#include "cmd/brevant/server.h"
#include "lib/environment.h"
#include "lib/text.h"

namespace brevant {

using lib::http::Request;
using lib::http::ResponseWriter;

namespace {

// A candidate made only of white space counts as missing: remark " \t" with name " NAS " gives
// "NAS". The fixed text at the end is what keeps clientInfo::Name from ever being empty.
std::string displayName(const gateway::commonpb::EndDevice& device) {
    for (const auto* candidate : {&device.remark_name(), &device.name(), &device.model()}) {
        auto trimmed = lib::trimSpace(*candidate);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::string(unnamedClient);
}

// Reply objects are built outside the coroutines: g++ 12 miscompiles brace
// initialisers holding string literals inside a coroutine body.
boost::json::object clientListObject(const std::vector<clientInfo>& clients, const std::string& currentPeerID) {
    boost::json::array list;
    for (const auto& c : clients) list.push_back(toJSON(c));
    return {{"clients", std::move(list)}, {"current_peer_id", currentPeerID}};
}

jsonReply clientsUnavailable() {
    return errorCodeReply(503, "clients_unavailable", "unable to load Zorvane clients");
}

}  // namespace

std::vector<clientInfo> clientsOf(const gateway::commonpb::ListEndDeviceReply& reply) {
    std::vector<clientInfo> clients;
    for (const auto& device : reply.devices()) {
        auto peerID = lib::trimSpace(device.avoid_use_this_peer_id());
        if (peerID.empty()) continue;
        // Only the ID and the name are trimmed. A device known by its model " X1 " alone gets Name
        // "X1" but keeps Model " X1 ".
        clients.push_back({std::string(peerID), displayName(device), device.model(), device.is_online()});
    }
    return clients;
}

boost::json::object toJSON(const clientInfo& c) {
    return {{"peer_id", c.PeerID}, {"name", c.Name}, {"model", c.Model}, {"online", c.Online}};
}

std::chrono::milliseconds gatewayWaitLimit() {
    // The variable is read once, on the first call; changing it later in the same process has no
    // effect.
    static const auto limit =
        lib::millisecondsFromEnvironment("BREVANT_TEST_GATEWAY_WAIT_MS").value_or(std::chrono::seconds(10));
    return limit;
}

boost::asio::awaitable<lib::Result<std::vector<clientInfo>>> listOwnedClients(lib::Context ctx, std::string uid) {
    // Set before the dial, so that dial and call share one limit instead of getting a full one
    // each.
    ctx = ctx.withTimeout(gatewayWaitLimit());
    auto gw = co_await gateway::NewAPIGateway(ctx);
    if (!gw) co_return lib::fail(gw.error());
    gateway::commonpb::ListEndDeviceRequest req;
    req.set_uid(std::move(uid));
    auto reply = co_await gw->Devices.ListEndDevices(ctx, std::move(req));
    // Closed before the reply is checked, so the failure path gives up the connection too.
    gw->Close();
    if (!reply) co_return lib::fail(reply.error());
    co_return clientsOf(*reply);
}

boost::asio::awaitable<bool> defaultClientAuthorizer(actor caller, std::string clientID) {
    // A caller may always use the device it is calling from.
    if (!caller.peerID.empty() && caller.peerID == clientID) co_return true;
    // Arguments of a call inside a co_await are moved, never copied: g++ 12
    // destroys them twice, which only a moved-from value survives.
    lib::Context unbound;
    auto clients = co_await listOwnedClients(std::move(unbound), std::move(caller.uid));
    if (!clients) co_return false;
    // The match is byte for byte and clientID is not trimmed, while the listed IDs are. Online is
    // not looked at, so a listed device that is offline still counts as the caller's.
    co_return std::any_of(clients->begin(), clients->end(), [&](const clientInfo& c) { return c.PeerID == clientID; });
}

boost::asio::awaitable<void> server::handleListClients(ResponseWriter& w, Request& req) {
    auto caller = co_await authenticatedActor(w, req);
    // The refusal has already been written by authenticatedActor; writing here would add a second
    // reply.
    if (!caller) co_return;
    // Unlike the authorizer, this listing runs under the request's own context.
    auto clients = co_await listOwnedClients(req.ctx, caller->uid);
    if (!clients) {
        co_await writeReply(w, clientsUnavailable());
        co_return;
    }
    co_await writeJSON(w, 200, clientListObject(*clients, caller->peerID));
}

}  // namespace brevant
