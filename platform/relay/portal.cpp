#include "platform/relay/portal.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "lib/async_mutex.h"
#include "platform/rpc/async_call.h"
#include "platform/rpc/channel.h"

namespace relay {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr const char* portalSocket = "/zvnapp/run/sys/portal-server.socket";
constexpr std::chrono::milliseconds portalConnectLimit{5000};

lib::AsyncMutex& lookupPlaces() {
    static lib::AsyncMutex places(concurrentLookups);
    return places;
}

}  // namespace

std::string portalSocketPath() { return platformPath(portalSocket); }

lib::Result<hserverClientWrap> NewHServerClient() { return NewHServerClient(portalSocketPath()); }

lib::Result<hserverClientWrap> NewHServerClient(const std::string& socketPath) {
    auto target = rpc::unixTarget(socketPath);
    auto conn = rpc::newChannel(target, grpc::InsecureChannelCredentials());
    if (!conn) return lib::fail(conn.error());
    auto client = portalpb::HPortalSys::NewStub(*conn);
    return hserverClientWrap{std::move(client), std::move(*conn)};
}

void hserverClientWrap::Close() {
    // The stub holds its own reference to the channel, so both must be released for the connection
    // to close.
    client.reset();
    conn.reset();
}

asio::awaitable<lib::Result<portalpb::RemoteSocksReply>> hserverClientWrap::RemoteSocks(
    lib::Context ctx, portalpb::RemoteSocksRequest req) {
    co_return co_await rpc::unaryCall<portalpb::RemoteSocksReply>(
        std::move(ctx), [&](grpc::ClientContext* context, grpc::CompletionQueue* queue) {
            // client and req are used by reference; awaiting the call here keeps req alive in this
            // frame, and the wrapper must not be closed meanwhile.
            return client->PrepareAsyncRemoteSocks(context, req, queue);
        });
}

asio::awaitable<lib::Result<std::string>> portalLookup(lib::Context ctx, std::string clientID) {
    auto turn = co_await (lookupPlaces().lock() || ctx.wait());
    // The request ended while it waited: as for a call that ctx kept from starting.
    if (turn.index() != 0) co_return lib::fail(rpc::endedCall(ctx.err()));
    auto portal = NewHServerClient();
    if (!portal) co_return lib::fail(portal.error());
    portalpb::RemoteSocksRequest req;
    req.set_location_type(clientID.empty() ? portalpb::RemoteSocksRequest::Local
                                           : portalpb::RemoteSocksRequest::Remote);
    req.set_target(std::move(clientID));
    // The portal is local: its connection is made, or fails, at once.
    auto connected = rpc::awaitConnectAttempt(portal->conn, portalConnectLimit);
    co_await std::move(connected);
    auto reply = co_await portal->RemoteSocks(std::move(ctx), std::move(req));
    portal->Close();
    if (!reply) co_return lib::fail(reply.error());
    co_return std::move(*reply->mutable_server_url());
}

}  // namespace relay
