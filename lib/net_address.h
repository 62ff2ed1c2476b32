#pragma once

#include <string>
#include <string_view>

namespace lib {

// "host:port", with an IPv6 literal put in square brackets.
inline std::string joinHostPort(std::string_view host, std::string_view port) {
    if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
    return std::string(host) + ":" + std::string(port);
}

}  // namespace lib
