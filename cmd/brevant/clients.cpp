#include "cmd/brevant/clients.h"

namespace brevant {

boost::asio::awaitable<bool> defaultClientAuthorizer(lib::Context, actor caller, std::string clientID) {
    // The caller's own device needs no question to the platform. Other
    // devices are looked up through the platform gateway, which is not wired
    // in yet, so they are refused.
    co_return !caller.peerID.empty() && caller.peerID == clientID;
}

}  // namespace brevant
