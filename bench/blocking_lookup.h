// The portal lookup at its least: gRPC's blocking call on the calling
// thread, on a channel of its own made as the service makes it. The
// yardstick of the service's lookup, which awaits the same call.
#pragma once

#include <grpcpp/grpcpp.h>
#include <string>

#include "lib/error.h"
#include "platform/relay/portal.h"
#include "platform/rpc/channel.h"

namespace bench {

// The relay URL the portal names for `clientID`, or the error.
inline lib::Result<std::string> blockingLookup(const std::string& portalTarget, const std::string& clientID) {
    auto channel = rpc::newChannel(portalTarget, grpc::InsecureChannelCredentials());
    if (!channel) return lib::fail(channel.error());
    auto stub = relay::portalpb::HPortalSys::NewStub(*channel);
    relay::portalpb::RemoteSocksRequest req;
    req.set_location_type(relay::portalpb::RemoteSocksRequest::Remote);
    req.set_target(clientID);
    relay::portalpb::RemoteSocksReply reply;
    grpc::ClientContext context;
    if (auto status = stub->RemoteSocks(&context, req, &reply); !status.ok()) {
        return lib::fail(lib::newError("portal lookup: " + status.error_message()));
    }
    return reply.server_url();
}

}  // namespace bench
