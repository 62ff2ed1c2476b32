#include "platform/rpc/channel.h"

#include <absl/synchronization/mutex.h>

#include <cstdlib>
#include <grpc/event_engine/event_engine.h>
#include <grpc/support/log.h>
#include <mutex>
#include <string_view>

#include "lib/descriptors.h"
#include "lib/log.h"

// gRPC's own engine for all channels, exported by the library but declared
// only in its internal headers; a library whose signature differs fails to
// link rather than run.
namespace grpc_event_engine::experimental {
std::shared_ptr<EventEngine> GetDefaultEventEngine();
}  // namespace grpc_event_engine::experimental

namespace rpc {
namespace {

// gRPC ends the process with abort() right after it logs a failed
// assertion: that one line is the only word of why, so it is kept.
void keepOnlyFatal(gpr_log_func_args* args) {
    std::string_view message = args->message ? args->message : "";
    if (message.starts_with("assertion failed: ")) lib::logf("grpc: {} ({}:{})", message, args->file, args->line);
}

// Never destroyed: the engine's threads run until the process ends.
std::shared_ptr<grpc_event_engine::experimental::EventEngine>& heldEngine() {
    static auto* engine = new std::shared_ptr<grpc_event_engine::experimental::EventEngine>();
    return *engine;
}

// Set once, before the process's first channel.
void configureLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Failures reach callers as error values; gRPC's own log lines (a
        // refused handshake, a lost connection) would break the format of
        // the process log. GRPC_VERBOSITY, gRPC's own switch, brings them
        // back for debugging.
        if (!std::getenv("GRPC_VERBOSITY")) gpr_set_log_function(keepOnlyFatal);
        // The system's abseil may be built with its mutexes checking for
        // lock-order cycles, a debugging aid: every lock gRPC takes then
        // records itself in a graph that only grows. Off, busy event loops
        // forward about a third more requests (each makes one portal call).
        absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
        // gRPC's event engine, with its pool of threads, lives only while
        // a channel holds it, and a channel lives for one call: each call
        // started and joined a new pool, 16 threads, which cost more than a
        // millisecond of CPU and of the caller's wait. Held until the
        // process ends, the one engine serves every channel.
        heldEngine() = grpc_event_engine::experimental::GetDefaultEventEngine();
    });
}

}  // namespace

lib::Result<std::shared_ptr<grpc::Channel>> newChannel(const std::string& target,
                                                       const std::shared_ptr<grpc::ChannelCredentials>& credentials) {
    if (!lib::descriptorsAvailable(lib::platformCallReserve)) {
        return lib::fail(lib::wrapError("dial " + target, lib::descriptorsExhausted()));
    }
    configureLibrary();
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // A channel carries one call and nobody inspects it: its introspection
    // records would be memory held for nothing while the call runs.
    args.SetInt(GRPC_ARG_ENABLE_CHANNELZ, 0);
    auto channel = grpc::CreateCustomChannel(target, credentials, args);
    if (!channel) return lib::fail(lib::newError("grpc: cannot create a channel to " + target));
    return channel;
}

}  // namespace rpc
