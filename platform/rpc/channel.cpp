#include "platform/rpc/channel.h"

#include <cstdlib>
#include <grpc/support/log.h>
#include <mutex>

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

std::shared_ptr<grpc::Channel> newChannel(const std::string& target,
                                          const std::shared_ptr<grpc::ChannelCredentials>& credentials) {
    quietLibraryLog();
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel(target, credentials, args);
}

}  // namespace rpc
