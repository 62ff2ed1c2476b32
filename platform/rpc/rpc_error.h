// The error of a failed gRPC call, worded as callers of the platform expect
// it in their own error chains.
#pragma once

#include <grpcpp/support/status.h>
#include <string>

#include "lib/error.h"

namespace rpc {

// A failed gRPC call: "rpc error: code = Unavailable desc = ...". When the
// caller's context ended, that context's error is attached as the cause.
class rpcError final : public lib::errorValue {
public:
    rpcError(grpc::StatusCode code, std::string message, lib::Error cause)
        : code_(code), message_(std::move(message)), cause_(std::move(cause)) {}
    std::string text() const override;
    lib::Error cause() const override { return cause_; }
    grpc::StatusCode code() const { return code_; }

private:
    grpc::StatusCode code_;
    std::string message_;
    lib::Error cause_;
};

}  // namespace rpc
