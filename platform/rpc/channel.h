// Connections to the platform's gRPC services.
#pragma once

#include <grpcpp/grpcpp.h>
#include <memory>
#include <string>

namespace rpc {

// A channel to the target with a connection of its own, never one shared
// with another channel: each use of the platform connects afresh.
std::shared_ptr<grpc::Channel> newChannel(const std::string& target,
                                          const std::shared_ptr<grpc::ChannelCredentials>& credentials);

}  // namespace rpc
