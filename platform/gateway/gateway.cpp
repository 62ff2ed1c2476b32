/*
 * Dials one gRPC channel and puts a stub for each gateway service on it. NewAPIGateway reads the
 * credentials, lets dialConn choose the target and wait for the connection, and makes the stubs
 * only after that. The steps are coroutines that pass one context along, and a failing step ends
 * the chain with its own error.
 */
#include "platform/gateway/gateway.h"

#include <cstdlib>

#include "platform/rpc/async_call.h"
#include "platform/rpc/channel.h"
#include "platform/rpc/platform_path.h"

namespace gateway {
namespace asio = boost::asio;

namespace {

APIGateway gatewayOn(std::shared_ptr<grpc::Channel> conn, credOption cred) {
    APIGateway g;
    g.Box = commonpb::BoxService::NewStub(conn);
    g.Users = commonpb::UserManager::NewStub(conn);
    g.Devices.stub = commonpb::EndDeviceService::NewStub(conn);
    g.Permisions = commonpb::PermissionManager::NewStub(conn);
    g.PeripheralDevice = commonpb::PeripheralDeviceService::NewStub(conn);
    g.ISCSIService = commonpb::ISCSIService::NewStub(conn);
    g.FileTransfer = commonpb::FileTransferService::NewStub(conn);
    g.PkgManager = syspb::PackageManager::NewStub(conn);
    g.AccessControler = syspb::AccessControlerService::NewStub(conn);
    g.Btrfs = syspb::BtrfsUtil::NewStub(conn);
    g.DirMonitor = syspb::DirMonitor::NewStub(conn);
    g.Message = commonpb::MessageService::NewStub(conn);
    g.TvOS = syspb::TvOS::NewStub(conn);
    g.Version = syspb::VersionInfoService::NewStub(conn);
    // The stubs above each took a share of the channel, so conn may be moved only now; an earlier
    // move would leave them a null channel.
    g.conn = std::move(conn);
    g.cred = std::move(cred);
    return g;
}

}  // namespace

asio::awaitable<lib::Result<commonpb::ListEndDeviceReply>> endDeviceClient::ListEndDevices(
    lib::Context ctx, commonpb::ListEndDeviceRequest req) const {
    // The lambda refers to req and this. req lives in this coroutine's frame across the wait, but
    // the client object must be kept alive by the caller until the call ends.
    co_return co_await rpc::unaryCall<commonpb::ListEndDeviceReply>(
        std::move(ctx), [&](grpc::ClientContext* context, grpc::CompletionQueue* queue) {
            return stub->PrepareAsyncListEndDevices(context, req, queue);
        });
}

// Assigning an empty value releases the channel and the stubs together, and a second call just
// does the same again.
void APIGateway::Close() { *this = APIGateway{}; }

asio::awaitable<lib::Result<APIGateway>> NewAPIGateway(lib::Context ctx) {
    auto cred = BuildClientCredOption(rpc::platformPath(rootCertFile), rpc::platformPath(clientKeyFile),
                                      rpc::platformPath(clientCertFile));
    if (!cred) co_return lib::fail(cred.error());
    // The credentials are passed as a copy because the gateway keeps them too.
    auto conn = co_await dialConn(std::move(ctx), *cred);
    if (!conn) co_return lib::fail(conn.error());
    co_return gatewayOn(std::move(*conn), std::move(*cred));
}

asio::awaitable<lib::Result<std::shared_ptr<grpc::Channel>>> dialConn(lib::Context ctx, credOption option) {
    const char* address = std::getenv(addressVariable);
    // A variable that is set but empty counts as not set and leads to the platform's socket.
    auto conn = address && *address ? rpc::newChannel(address, grpc::InsecureChannelCredentials())
                                    : rpc::newChannel(rpc::unixTarget(rpc::platformPath(gatewaySocket)), option);
    if (!conn) co_return lib::fail(conn.error());
    if (auto err = co_await rpc::waitUntilReady(std::move(ctx), *conn)) co_return lib::fail(err);
    co_return std::move(*conn);
}

}  // namespace gateway
