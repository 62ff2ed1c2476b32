// The caller's client devices, as the platform's gateway lists them, and
// whether a caller may route through one of them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/brevant/identity.h"
#include "lib/context.h"
#include "lib/error.h"
#include "platform/gateway/gateway.h"

namespace brevant {

// One client device as the console sees it.
struct clientInfo {
    std::string PeerID;  // trimmed, never empty
    std::string Name;    // never empty
    std::string Model;   // exactly as the platform gives it
    bool Online = false;
};

// The name of a device that has no usable name.
inline constexpr std::string_view unnamedClient = "未命名客户端";

// The longest wait for the gateway (dial and call) of one listing, also
// when the caller's context would wait longer: a gateway that is down or
// stalls must not hold a request, or an authorizer call, forever. Ten
// seconds; tests shorten it with BREVANT_TEST_GATEWAY_WAIT_MS, which the
// platform never sets.
std::chrono::milliseconds gatewayWaitLimit();

// The devices of a listing, in the gateway's order; a device without a peer
// ID is left out. Named by its remark name, else its name, else its model.
std::vector<clientInfo> clientsOf(const gateway::commonpb::ListEndDeviceReply& reply);

boost::json::object toJSON(const clientInfo& c);

// The user's devices as the platform lists them now, over a gateway
// connection of this call's own. ctx bounds the dial and the call, and so
// does gatewayWaitLimit().
boost::asio::awaitable<lib::Result<std::vector<clientInfo>>> listOwnedClients(lib::Context ctx, std::string uid);

// The client authorizer of the process: the caller's own device at once,
// any other device when the platform lists it for the caller. Any failure to
// ask the platform counts as "no". The listing is bounded by gatewayWaitLimit()
// alone, never by the request: a client that has sent its body and
// half-closed its side is still owed the answer.
boost::asio::awaitable<bool> defaultClientAuthorizer(actor caller, std::string clientID);

}  // namespace brevant
