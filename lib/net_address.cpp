/*
 * Splits an address text at its last colon into host and port, and joins the two again with
 * brackets around a host that holds a colon. Splitting runs a chain of checks on one string view
 * and copies the parts out only after the last check. The order of the checks decides which reason
 * is reported when more than one would fit.
 */
#include "lib/net_address.h"

namespace lib {
namespace {

Error addressError(std::string_view hostport, std::string_view why) {
    return newError("address " + std::string(hostport) + ": " + std::string(why));
}

}  // namespace

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport) {
    constexpr std::string_view missingPort = "missing port in address";
    constexpr std::string_view tooManyColons = "too many colons in address";
    auto last = hostport.rfind(':');
    if (last == std::string_view::npos) return fail(addressError(hostport, missingPort));
    std::string_view host;
    // For "[::1]:8443" the last colon is at 5 and the ']' at 4, so the searches below start at 1
    // and 5 and pass over the enclosing pair. Without brackets both start at 0.
    std::size_t hostStart = 0, hostEnd = 0;  // no '[' before hostStart, no ']' before hostEnd
    if (hostport[0] == '[') {
        auto close = hostport.find(']');
        if (close == std::string_view::npos) return fail(addressError(hostport, "missing ']' in address"));
        if (close + 1 == hostport.size()) return fail(addressError(hostport, missingPort));
        // The port's colon must directly follow the ']'; "[::1]x:80" is refused here.
        if (close + 1 != last) {
            return fail(addressError(hostport, hostport[close + 1] == ':' ? tooManyColons : missingPort));
        }
        host = hostport.substr(1, close - 1);
        hostStart = 1;
        hostEnd = close + 1;
    } else {
        host = hostport.substr(0, last);
        if (host.find(':') != std::string_view::npos) return fail(addressError(hostport, tooManyColons));
    }
    if (hostport.find('[', hostStart) != std::string_view::npos) {
        return fail(addressError(hostport, "unexpected '[' in address"));
    }
    if (hostport.find(']', hostEnd) != std::string_view::npos) {
        return fail(addressError(hostport, "unexpected ']' in address"));
    }
    return std::pair{std::string(host), std::string(hostport.substr(last + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
    if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
    return std::string(host) + ":" + std::string(port);
}

}  // namespace lib
