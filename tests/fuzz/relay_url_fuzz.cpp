// The relay URL the portal names. Whatever it holds, the endpoint dialled is
// a host and port alone, never a piece of the user information, and an
// error text never shows the password.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/error.h"
#include "platform/relay/rsclient.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string url(reinterpret_cast<const char*>(data), size);
    auto endpoint = relay::relayEndpoint(url);
    if (endpoint) {
        if (endpoint->find('@') != std::string::npos) std::abort();
        return 0;
    }
    // A URL "scheme://user:MARKER@..." whose password begins with a marker
    // that appears nowhere else: the marker must not show in the error.
    const std::string marker = "PASSWORD-MARKER";
    auto authority = url.find("://");
    if (authority == std::string::npos) return 0;
    authority += 3;
    auto colon = url.find_first_of(":/?#@", authority);
    if (colon == std::string::npos || url[colon] != ':' || url.compare(colon + 1, marker.size(), marker) != 0) return 0;
    if (url.find('@', colon) == std::string::npos || url.find_first_of("/?#", colon) < url.find('@', colon)) return 0;
    if (url.find(marker) != colon + 1 || url.find(marker, colon + 2) != std::string::npos) return 0;
    if (lib::errorText(endpoint.error()).find(marker) != std::string::npos) std::abort();
    return 0;
}
