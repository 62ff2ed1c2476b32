// One forwarding route: a public host name under the application's domain,
// forwarded to a target on the network of one of the owner's client devices.
// Also the request bodies that create, update and toggle routes, and the
// rules a new route must pass.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/brevant/timestamp.h"
#include "lib/error.h"
#include "lib/json_decode.h"
#include "lib/json_encode.h"

namespace brevant {

// Limits that new and stored routes share.
inline constexpr std::size_t maxNoteRunes = 200;
inline constexpr std::size_t maxClientIDBytes = 128;
// A public host label (name, "-", base label) must fit one DNS label.
inline constexpr std::size_t maxHostLabel = 63;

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

    friend bool operator==(const route&, const route&) = default;
};

// A route as the list endpoint shows it, with the URL that reaches it. It
// refers to the route rather than copying it, so it lives no longer than
// the route it shows.
struct routeView {
    const route& Route;
    std::string AccessURL;
};

// The JSON form that replies and the snapshot file share: keys in field
// order, "note" and "tls_insecure_skip_verify" left out when empty or false.
void encodeJSON(lib::json::encoder& out, const route& r);
// The route's form with "access_url" last, left out when empty.
void encodeJSON(lib::json::encoder& out, const routeView& v);
// Reads a stored route. Keys that a route does not have are ignored; keys
// match exactly or else without regard to ASCII case; null reads as absent.
lib::Result<route> fromJSON(const boost::json::value& v);

struct createRouteRequest {
    std::string Name;
    std::string Note;
    std::string Scheme;
    std::string Host;
    std::int64_t Port = 0;
    std::string ClientID;  // blank: the caller's own device
    bool TLSInsecureSkipVerify = false;
};

struct updateRouteRequest {
    std::string Name;
    std::string Note;
    std::string Scheme;
    std::string Host;
    std::int64_t Port = 0;
    // Absent or null keeps the route's client device; a string, even a
    // blank one, replaces it.
    std::optional<std::string> ClientID;
    bool TLSInsecureSkipVerify = false;
};

struct toggleRouteRequest {
    std::optional<bool> Enabled;  // absent or null is refused by the endpoint
};

// How the request-body reader fills each record. The fields refer to `r`,
// which must outlive them.
std::vector<lib::json::field> jsonFields(createRouteRequest& r);
std::vector<lib::json::field> jsonFields(updateRouteRequest& r);
std::vector<lib::json::field> jsonFields(toggleRouteRequest& r);

// A target after normalisation: scheme and host trimmed and lower-cased.
struct validTarget {
    std::string Scheme;
    std::string Host;
};

// Builds an enabled, validated route with a fresh ID. The request's own
// client ID is ignored: `clientID` is the device the caller chose and may
// use. A refusal is one validationError.
lib::Result<route> newRoute(std::string_view ownerUID, std::string_view clientID, std::string_view baseLabel,
                            const createRouteRequest& req);
// newRoute with the clock reading given, which both the ID and the creation
// time come from.
lib::Result<route> newRouteAt(std::string_view ownerUID, std::string_view clientID, std::string_view baseLabel,
                              const createRouteRequest& req, std::chrono::sys_time<std::chrono::nanoseconds> now);

lib::Result<validTarget> validateTargetInput(std::string_view scheme, std::string_view host, std::int64_t port,
                                             bool skipTLSVerify);

// "u-" and the first 6 bytes of the SHA-256 digest of the user ID, in hex.
std::string namespaceForUID(std::string_view uid);

// "localhost", or a loopback or private IPv4/IPv6 literal, exactly as given.
bool isPrivateTarget(std::string_view host);

// Whether a normalised name fits the route name rule (no "--" either).
bool validRouteName(std::string_view name);

}  // namespace brevant
