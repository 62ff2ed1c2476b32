// Connections to the platform's gRPC services.
#pragma once

#include <grpcpp/grpcpp.h>
#include <memory>
#include <string>

#include "lib/error.h"

namespace rpc {

// A channel to the target with a connection of its own, never one shared
// with another channel: each use of the platform connects afresh. Refused
// with "too many open files" while descriptors are short: gRPC ends the
// process when it cannot open the descriptors it needs.
lib::Result<std::shared_ptr<grpc::Channel>> newChannel(const std::string& target,
                                                       const std::shared_ptr<grpc::ChannelCredentials>& credentials);

}  // namespace rpc
