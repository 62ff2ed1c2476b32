#include "platform/relay/portal.h"

#include <array>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <fmt/format.h>

namespace relay {
namespace asio = boost::asio;

namespace {

constexpr const char* portalSocket = "/zvnapp/run/sys/portal-server.socket";

std::string codeName(grpc::StatusCode code) {
    static const std::array<const char*, 17> names = {
        "OK",           "Canceled",          "Unknown",          "InvalidArgument",    "DeadlineExceeded",
        "NotFound",     "AlreadyExists",     "PermissionDenied", "ResourceExhausted",  "FailedPrecondition",
        "Aborted",      "OutOfRange",        "Unimplemented",    "Internal",           "Unavailable",
        "DataLoss",     "Unauthenticated",
    };
    auto index = static_cast<std::size_t>(code);
    return index < names.size() ? names[index] : fmt::format("Code({})", index);
}

std::chrono::system_clock::time_point toSystemClock(lib::Context::clock::time_point t) {
    return std::chrono::system_clock::now() +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(t - lib::Context::clock::now());
}

// One call in flight: gRPC writes into it from its own threads.
struct unaryCall {
    grpc::ClientContext context;
    portalpb::RemoteSocksRequest request;
    portalpb::RemoteSocksReply reply;
    grpc::Status status;
};

}  // namespace

std::string rpcError::text() const { return fmt::format("rpc error: code = {} desc = {}", codeName(code_), message_); }

std::string platformPath(const std::string& path) {
    const char* root = std::getenv("BREVANT_PLATFORM_ROOT");
    if (!root || !*root) return path;
    return std::string(root) + path;
}

std::string portalSocketPath() { return platformPath(portalSocket); }

lib::Result<hserverClientWrap> NewHServerClient() { return NewHServerClient(portalSocketPath()); }

lib::Result<hserverClientWrap> NewHServerClient(const std::string& socketPath) {
    grpc::ChannelArguments args;
    // A connection of this client's own, never one shared with another lookup.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto target = socketPath.starts_with("/") ? "unix://" + socketPath : "unix:" + socketPath;
    auto conn = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
    if (!conn) return lib::fail(lib::newError("portal: cannot create a channel to " + target));
    auto client = portalpb::HPortalSys::NewStub(conn);
    return hserverClientWrap{std::move(client), std::move(conn)};
}

void hserverClientWrap::Close() {
    client.reset();
    conn.reset();
}

asio::awaitable<lib::Result<portalpb::RemoteSocksReply>> hserverClientWrap::RemoteSocks(
    lib::Context ctx, portalpb::RemoteSocksRequest req) {
    if (auto err = ctx.err()) co_return lib::fail(err);
    auto call = std::make_shared<unaryCall>();
    call->request = std::move(req);
    if (auto deadline = ctx.deadline()) call->context.set_deadline(toSystemClock(*deadline));
    auto token = ctx.onCancel([call] { call->context.TryCancel(); });
    // gRPC completes the call on a thread of its own; the coroutine resumes
    // on its own executor, so no I/O thread ever waits for the portal.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
            auto resume = std::make_shared<decltype(handler)>(std::move(handler));
            client->async()->RemoteSocks(&call->context, &call->request, &call->reply,
                                         [call, resume](grpc::Status status) {
                                             call->status = std::move(status);
                                             auto executor = asio::get_associated_executor(*resume);
                                             asio::post(executor, [resume] { std::move (*resume)(); });
                                         });
        },
        asio::use_awaitable);
    ctx.removeCallback(token);
    if (!call->status.ok())
        co_return lib::fail(std::make_shared<rpcError>(call->status.error_code(), call->status.error_message(),
                                                       ctx.err()));
    co_return std::move(call->reply);
}

asio::awaitable<lib::Result<std::string>> portalLookup(lib::Context ctx, std::string clientID) {
    auto portal = NewHServerClient();
    if (!portal) co_return lib::fail(portal.error());
    portalpb::RemoteSocksRequest req;
    req.set_location_type(clientID.empty() ? portalpb::RemoteSocksRequest::Local
                                           : portalpb::RemoteSocksRequest::Remote);
    req.set_target(std::move(clientID));
    auto reply = co_await portal->RemoteSocks(std::move(ctx), std::move(req));
    portal->Close();
    if (!reply) co_return lib::fail(reply.error());
    co_return std::move(*reply->mutable_server_url());
}

}  // namespace relay
