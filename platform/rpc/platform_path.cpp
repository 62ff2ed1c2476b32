/*
 * Plain string building: neither function checks that the path exists.
 */
#include "platform/rpc/platform_path.h"

#include <cstdlib>

namespace rpc {

std::string platformPath(const std::string& path) {
    const char* root = std::getenv("BREVANT_PLATFORM_ROOT");
    if (!root || !*root) return path;
    return std::string(root) + path;
}

std::string unixTarget(const std::string& socketPath) {
    return socketPath.starts_with("/") ? "unix://" + socketPath : "unix:" + socketPath;
}

}  // namespace rpc
