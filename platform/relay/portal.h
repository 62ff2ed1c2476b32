// The client of the platform's portal service, which names the relay for a
// client device. A connection is opened per lookup and closed after it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <grpcpp/grpcpp.h>
#include <memory>
#include <string>

#include "lib/context.h"
#include "lib/error.h"
#include "platform/relay/portal.grpc.pb.h"
#include "platform/rpc/platform_path.h"
#include "platform/rpc/rpc_error.h"

namespace relay {

namespace portalpb = cloud::zorvane::apis::sys;

// The portal's socket, under BREVANT_PLATFORM_ROOT when that is set.
std::string portalSocketPath();

using rpc::platformPath;
using rpc::rpcError;

// A portal client and the connection it uses; closing (or dropping) it closes the connection.
struct hserverClientWrap {
    std::unique_ptr<portalpb::HPortalSys::Stub> client;
    std::shared_ptr<grpc::Channel> conn;

    // The portal's RemoteSocks call, bounded by ctx (its deadline and its
    // cancellation). It does not wait for an unreachable portal.
    boost::asio::awaitable<lib::Result<portalpb::RemoteSocksReply>> RemoteSocks(lib::Context ctx,
                                                                               portalpb::RemoteSocksRequest req);
    void Close();
};

// A client of the portal's unix socket, without transport security and
// without waiting for the connection: connecting happens on the first call.
lib::Result<hserverClientWrap> NewHServerClient();
lib::Result<hserverClientWrap> NewHServerClient(const std::string& socketPath);

// Lookups under way at once, in the whole process; more wait their turn.
// Each holds a channel of its own (some 30 KiB of gRPC's state, and a
// descriptor) until the portal answers, and the heap keeps what a peak took:
// a burst of a thousand new requests would otherwise ask all at once and
// leave tens of megabytes behind. The local portal answers a lookup in well
// under a millisecond, so this many keep every event loop busy.
inline constexpr std::size_t concurrentLookups = 64;

// Asks the portal for the relay URL of the client device (its own network
// when clientID is empty), over a connection of its own, once one of the
// concurrentLookups places is free. A request whose ctx ends while it waits
// fails as a call that ctx kept from starting.
boost::asio::awaitable<lib::Result<std::string>> portalLookup(lib::Context ctx, std::string clientID);

}  // namespace relay
