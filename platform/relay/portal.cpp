#include "platform/relay/portal.h"

#include <array>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <fmt/format.h>
#include <functional>
#include <thread>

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

// One call in flight. The queue's thread hands it back when gRPC is done
// with it; until then it keeps itself alive.
struct unaryCall {
    grpc::ClientContext context;
    portalpb::RemoteSocksRequest request;
    portalpb::RemoteSocksReply reply;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<portalpb::RemoteSocksReply>> rpc;
    std::function<void()> resume;
    std::shared_ptr<unaryCall> self;
};

// The completion queue of every portal call, drained by one thread for the
// life of the process. (Calls complete here rather than through gRPC's
// callback API, whose shared queue this gRPC version tears down and rebuilds
// as channels come and go, and can crash doing so.)
grpc::CompletionQueue& completions() {
    static grpc::CompletionQueue* queue = [] {
        auto* q = new grpc::CompletionQueue();  // never destroyed: its thread runs until the process ends
        std::thread([q] {
            void* tag = nullptr;
            bool ok = false;
            while (q->Next(&tag, &ok)) {
                auto* call = static_cast<unaryCall*>(tag);
                auto keep = std::move(call->self);
                call->resume();
            }
        }).detach();
        return q;
    }();
    return *queue;
}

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
    call->rpc = client->PrepareAsyncRemoteSocks(&call->context, call->request, &completions());
    call->rpc->StartCall();
    // The coroutine resumes on its own executor: no I/O thread ever waits
    // for the portal.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
            auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
            call->resume = [waiting] {
                auto executor = asio::get_associated_executor(*waiting);
                asio::post(executor, [waiting] { std::move (*waiting)(); });
            };
            call->self = call;
            call->rpc->Finish(&call->reply, &call->status, call.get());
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
