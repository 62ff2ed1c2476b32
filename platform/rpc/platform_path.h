// Where the platform keeps its files and sockets inside the container.
#pragma once

#include <string>

namespace rpc {

// A path of the platform ("/zvnapp/run/..."), moved under BREVANT_PLATFORM_ROOT
// when that is set (local runs and tests only).
std::string platformPath(const std::string& path);

// The gRPC target of a unix socket path, absolute or relative.
std::string unixTarget(const std::string& socketPath);

}  // namespace rpc
