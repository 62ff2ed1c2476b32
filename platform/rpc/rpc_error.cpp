/*
 * Words a failed call as one line, finding the code's name by its number; the cause stays out of
 * that text.
 */
#include "platform/rpc/rpc_error.h"

#include <array>
#include <fmt/format.h>

namespace rpc {
namespace {

std::string codeName(grpc::StatusCode code) {
    // Indexed by the code's number, so the order must stay gRPC's own: 14 gives "Unavailable".
    static const std::array<const char*, 17> names = {
        "OK",           "Canceled",          "Unknown",          "InvalidArgument",    "DeadlineExceeded",
        "NotFound",     "AlreadyExists",     "PermissionDenied", "ResourceExhausted",  "FailedPrecondition",
        "Aborted",      "OutOfRange",        "Unimplemented",    "Internal",           "Unavailable",
        "DataLoss",     "Unauthenticated",
    };
    auto index = static_cast<std::size_t>(code);
    // A number past the table is still shown: 17 reads "Code(17)".
    return index < names.size() ? names[index] : fmt::format("Code({})", index);
}

}  // namespace

std::string rpcError::text() const { return fmt::format("rpc error: code = {} desc = {}", codeName(code_), message_); }

}  // namespace rpc
