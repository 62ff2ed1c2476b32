#include "platform/rpc/channel.h"

#include <cstdlib>
#include <grpc/support/log.h>
#include <mutex>

#include "lib/descriptors.h"

namespace rpc {
namespace {

void discard(gpr_log_func_args*) {}

// Failures reach callers as error values; gRPC's own log lines (a refused
// handshake, a lost connection) would break the format of the process log.
// GRPC_VERBOSITY, gRPC's own switch, brings them back for debugging.
void quietLibraryLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!std::getenv("GRPC_VERBOSITY")) gpr_set_log_function(discard);
    });
}

}  // namespace

lib::Result<std::shared_ptr<grpc::Channel>> newChannel(const std::string& target,
                                                       const std::shared_ptr<grpc::ChannelCredentials>& credentials) {
    if (!lib::descriptorsAvailable(lib::platformCallReserve)) {
        return lib::fail(lib::wrapError("dial " + target, lib::descriptorsExhausted()));
    }
    quietLibraryLog();
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel(target, credentials, args);
    if (!channel) return lib::fail(lib::newError("grpc: cannot create a channel to " + target));
    return channel;
}

}  // namespace rpc
