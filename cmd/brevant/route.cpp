/*
 * Builds routes from request input and converts them to and from JSON. newRouteAt normalises and
 * checks the name, device, target and note in turn, stops at the first refusal, and only then
 * derives the ID and fills the record. Target checks go through validateTargetInput to
 * isPrivateTarget, which judges address literals without looking up names. Both encoders share
 * encodeMembers, so a listed route and a stored one have the same members. The functions keep no
 * state between calls.
 */
#include "cmd/brevant/route.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>

#include "cmd/brevant/names.h"
#include "cmd/brevant/replies.h"
#include "lib/text.h"

namespace brevant {

namespace json = lib::json;

namespace {

// The first `bytes` bytes of the SHA-256 digest of `data`, as lower-case hex.
std::string sha256Prefix(std::string_view data, std::size_t bytes) {
    // The array has room for the largest digest OpenSSL makes, but SHA-256 fills only 32 bytes, so
    // `bytes` must not exceed 32. The callers ask for 6 and 12.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // Each byte gives two digits, high half first: 0xA7 becomes "a7", and 12 bytes become 24
    // characters.
    for (std::size_t i = 0; i < bytes; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

// Loopback 127.0.0.0/8, private 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16.
bool privateIPv4(const unsigned char* a) {
    // The mask keeps the upper four bits of the second byte, so 172.16 to 172.31 match (31 & 0xF0
    // is 16) and 172.32 does not.
    return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

// Loopback ::1 and unique local fc00::/7; an IPv4-mapped address counts as
// its IPv4 part.
bool privateIPv6(const unsigned char* a) {
    static constexpr unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr unsigned char v4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(a, v4Mapped, sizeof v4Mapped) == 0) return privateIPv4(a + 12);
    // Masking off the lowest bit lets both 0xFC and 0xFD through, which is the whole /7. A
    // link-local fe80:: address keeps 0xFE and is refused.
    return std::memcmp(a, loopback, sizeof loopback) == 0 || (a[0] & 0xFE) == 0xFC;
}

// Creation and update bodies share their keys; only the client ID differs
// in type, and bind picks the matching reader.
template <class request>
std::vector<json::field> routeRequestFields(request& r) {
    return {json::bind("name", r.Name),           json::bind("note", r.Note),
            json::bind("scheme", r.Scheme),       json::bind("host", r.Host),
            json::bind("port", r.Port),           json::bind("client_id", r.ClientID),
            json::bind("tls_insecure_skip_verify", r.TLSInsecureSkipVerify)};
}

// The route's members, without the braces around them.
void encodeMembers(json::encoder& out, const route& r) {
    auto member = [&out](std::string_view key, std::string_view value) {
        out.key(key);
        out.string(value);
    };
    member("id", r.ID);
    member("owner_uid", r.OwnerUID);
    member("namespace", r.Namespace);
    member("name", r.Name);
    if (!r.Note.empty()) member("note", r.Note);
    member("host_prefix", r.HostPrefix);
    out.key("enabled");
    out.boolean(r.Enabled);
    member("client_id", r.ClientID);
    member("scheme", r.Scheme);
    member("host", r.Host);
    out.key("port");
    out.integer(r.Port);
    if (r.TLSInsecureSkipVerify) {
        out.key("tls_insecure_skip_verify");
        out.boolean(true);
    }
    timestampText createdAt;
    member("created_at", formatTimestamp(r.CreatedAt, createdAt));
}

}  // namespace

// The braces are written here and not in encodeMembers, so that the routeView form can add its URL
// inside the same object.
void encodeJSON(json::encoder& out, const route& r) {
    out.beginObject();
    encodeMembers(out, r);
    out.endObject();
}

void encodeJSON(json::encoder& out, const routeView& v) {
    out.beginObject();
    encodeMembers(out, v.Route);
    if (!v.AccessURL.empty()) {
        out.key("access_url");
        out.string(v.AccessURL);
    }
    out.endObject();
}

// A member whose key is absent keeps the default of a new route: Enabled is false and Port is 0.
// The rules of newRouteAt are not applied here.
lib::Result<route> fromJSON(const boost::json::value& v) {
    route r;
    const json::field fields[] = {
        json::bind("id", r.ID),
        json::bind("owner_uid", r.OwnerUID),
        json::bind("namespace", r.Namespace),
        json::bind("name", r.Name),
        json::bind("note", r.Note),
        json::bind("host_prefix", r.HostPrefix),
        json::bind("enabled", r.Enabled),
        json::bind("client_id", r.ClientID),
        json::bind("scheme", r.Scheme),
        json::bind("host", r.Host),
        json::bind("port", r.Port),
        json::bind("tls_insecure_skip_verify", r.TLSInsecureSkipVerify),
        bindTimestamp("created_at", r.CreatedAt),
    };
    if (lib::Error err = json::decodeObject(v, fields, json::unknownKeys::ignore)) return lib::fail(err);
    return r;
}

std::vector<json::field> jsonFields(createRouteRequest& r) { return routeRequestFields(r); }

std::vector<json::field> jsonFields(updateRouteRequest& r) { return routeRequestFields(r); }

std::vector<json::field> jsonFields(toggleRouteRequest& r) { return {json::bind("enabled", r.Enabled)}; }

// The name must already be trimmed and lower-cased, as newRouteAt does. The search for "--" is a
// rule on top of isLabel and refuses "a--b".
bool validRouteName(std::string_view name) {
    return isLabel(name, maxRouteNameLength) && name.find("--") == std::string_view::npos;
}

// The result depends on the user ID alone, so all routes of one owner share a namespace. It is 14
// characters long: "u-" and 12 hex digits.
std::string namespaceForUID(std::string_view uid) { return "u-" + sha256Prefix(uid, 6); }

bool isPrivateTarget(std::string_view host) {
    if (host == "localhost") return true;
    // The parser reads a C string: an embedded NUL would hide what follows it.
    if (host.find('\0') != std::string_view::npos) return false;
    // inet_pton needs a terminated string, which a view does not promise.
    std::string text(host);
    unsigned char address[16];
    // Only a result of 1 means the text was parsed. IPv4 must have all four decimal parts, so
    // "10.1" fails here, fails as IPv6 too, and is refused.
    if (::inet_pton(AF_INET, text.c_str(), address) == 1) return privateIPv4(address);
    if (::inet_pton(AF_INET6, text.c_str(), address) == 1) return privateIPv6(address);
    return false;
}

// The port is checked but not returned, so the caller takes it from its own request. With several
// bad inputs only the first in the order scheme, TLS option, host, port is reported.
lib::Result<validTarget> validateTargetInput(std::string_view scheme, std::string_view host, std::int64_t port,
                                             bool skipTLSVerify) {
    // Normalising comes before the checks, which compare exactly: " HTTPS " is accepted as
    // "https", and the route stores the normalised text.
    validTarget t{lib::toLower(lib::trimSpace(scheme)), lib::toLower(lib::trimSpace(host))};
    if (t.Scheme != "http" && t.Scheme != "https") {
        return lib::fail(newValidationError("scheme_invalid", "scheme", "scheme must be http or https"));
    }
    if (skipTLSVerify && t.Scheme != "https") {
        return lib::fail(newValidationError("tls_option_invalid", "tls_insecure_skip_verify",
                                            "tls_insecure_skip_verify requires https"));
    }
    if (!isPrivateTarget(t.Host)) {
        return lib::fail(
            newValidationError("target_invalid", "host", "host must be localhost, loopback, or a private IP address"));
    }
    // The port is still 64 bits wide here, so a value such as 65616 is refused and does not wrap
    // round to 80.
    if (port < 1 || port > 65535) {
        return lib::fail(newValidationError("port_invalid", "port", "port must be between 1 and 65535"));
    }
    return t;
}

lib::Result<route> newRoute(std::string_view ownerUID, std::string_view clientID, std::string_view baseLabel,
                            const createRouteRequest& req) {
    // The system clock's own tick may be coarser or finer than a nanosecond, so the reading is
    // converted to the unit newRouteAt takes.
    return newRouteAt(ownerUID, clientID, baseLabel, req,
                      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

// Whether the host prefix is already in use is not checked here: that needs the current table and
// is decided in commitRouteChange. An update builds its route here too, then puts the stored ID,
// creation time and enabled state back.
lib::Result<route> newRouteAt(std::string_view ownerUID, std::string_view clientID, std::string_view baseLabel,
                              const createRouteRequest& req, std::chrono::sys_time<std::chrono::nanoseconds> now) {
    std::string name = lib::toLower(lib::trimSpace(req.Name));
    if (!validRouteName(name)) {
        return lib::fail(newValidationError("route_name_invalid", "name",
                                            "name must be 1-32 lowercase letters, digits, or single hyphens"));
    }
    std::string client(lib::trimSpace(clientID));
    if (client.empty() || client.size() > maxClientIDBytes) {
        return lib::fail(
            newValidationError("client_id_invalid", "client_id", "client_id must be between 1 and 128 characters"));
    }
    auto target = validateTargetInput(req.Scheme, req.Host, req.Port, req.TLSInsecureSkipVerify);
    if (!target) return lib::fail(target.error());
    std::string note(lib::trimSpace(req.Note));
    // The limit counts characters, not bytes: 200 two-byte letters take 400 bytes and still pass.
    if (lib::runeCount(note) > maxNoteRunes) {
        return lib::fail(newValidationError("note_invalid", "note", "note must be at most 200 characters"));
    }
    std::string ns = namespaceForUID(ownerUID);
    // The 1 is the hyphen between name and base label. A name of 32 with a base label of 30 makes
    // exactly 63 and passes; a base label of 31 makes 64 and is refused.
    if (name.size() + 1 + baseLabel.size() > maxHostLabel) {
        return lib::fail(newValidationError("route_name_invalid", "name",
                                            "name is too long for the assigned application domain"));
    }

    // Owner, name, client device and the clock reading decide the ID.
    std::string seed = std::string(ownerUID) + '\0' + name + '\0' + client + '\0' +
                       std::to_string(now.time_since_epoch().count());
    route r;
    // The zero bytes in the seed mark where each part ends, so owner "ab" with name "c" gives
    // another seed than owner "a" with name "bc". The seed has to be built before name and client
    // are moved from below.
    r.ID = sha256Prefix(seed, 12);
    r.OwnerUID = std::string(ownerUID);
    r.Namespace = std::move(ns);
    r.Name = name;
    r.Note = std::move(note);
    // The host prefix equals the name. Name must be copied first, because this move leaves the
    // local without a usable value.
    r.HostPrefix = std::move(name);
    r.Enabled = true;
    r.ClientID = std::move(client);
    r.Scheme = std::move(target->Scheme);
    r.Host = std::move(target->Host);
    r.Port = req.Port;
    r.TLSInsecureSkipVerify = req.TLSInsecureSkipVerify;
    r.CreatedAt = toTimestamp(now);
    return r;
}

}  // namespace brevant
