// One forwarding route: a public host name under the application's domain,
// forwarded to a target on the network of one of the owner's client devices.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace brevant {

using timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

struct route {
    std::string ID;
    std::string OwnerUID;
    std::string Namespace;
    std::string Name;
    std::string Note;
    std::string HostPrefix;
    bool Enabled = false;
    std::string ClientID;
    std::string Scheme;
    std::string Host;
    std::int64_t Port = 0;
    bool TLSInsecureSkipVerify = false;
    timestamp CreatedAt{};
};

}  // namespace brevant
