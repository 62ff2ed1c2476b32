// Addresses as the relay protocol carries them, and the texts of a host and a
// port joined by a colon that callers give. A custom address smuggles a
// network name and an address text through the domain-name field, so that a
// relay can be asked for networks other than TCP and UDP.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "lib/error.h"

namespace relay {

// Address type bytes (ATYP).
inline constexpr std::uint8_t atypIPv4 = 0x01;
inline constexpr std::uint8_t atypDomain = 0x03;
inline constexpr std::uint8_t atypIPv6 = 0x04;

struct Address {
    std::string fqdn;                           // a domain or custom name; empty when an IP is given
    std::optional<boost::asio::ip::address> ip;  // an IPv6 value may be IPv4-mapped
    std::uint16_t port = 0;

    // Appends the type byte, the address bytes and the port to w. A name of
    // 256 bytes or more fails with "string too long" and appends nothing.
    lib::Error encode(std::string& w) const;
    // Reads exactly one address from r, not a byte more.
    boost::asio::awaitable<lib::Error> decode(boost::asio::ip::tcp::socket& r);
    // Reads one address from the start of in; the number of bytes it took.
    // An address cut short fails with "unexpected EOF" ("EOF" when in is empty).
    lib::Result<std::size_t> decode(std::span<const std::uint8_t> in);

    // "socks5", or the network of a custom address.
    std::string Network() const;
    // "10.0.0.5:80", "[::1]:443", "nas.lan:80", or the address text of a custom address.
    std::string String() const;
    const std::string& FQDN() const { return fqdn; }
    const std::optional<boost::asio::ip::address>& IP() const { return ip; }
    std::uint16_t Port() const { return port; }
    // The IP (the unspecified IPv4 address when there is none) and the port; the name is dropped.
    boost::asio::ip::tcp::endpoint ToTCPAddr() const;
    boost::asio::ip::udp::endpoint ToUDPAddr() const;
};

// The custom address of (network, address): name B(network) "." B(address)
// ".custom" with unpadded standard Base64, port 0.
Address NewCustomAddress(std::string_view network, std::string_view address);
// (network, address) back from a custom name, or "invalid custom address"
// or the Base64 decoding error.
lib::Result<std::pair<std::string, std::string>> ParseCustomFQDN(std::string_view name);
bool IsCustomNetworkAddress(const Address& a);

// "host:port" or "[v6]:port" into the host and the port number.
lib::Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view hostport);

// Appends the address of a "host:port" text to w: an IP literal as an IP (an
// IPv4-mapped one as IPv4), anything else as a domain name.
lib::Error WriteAddrWithStr(std::string& w, std::string_view hostport);

// An IP literal without a zone, as a text of a host may hold one.
std::optional<boost::asio::ip::address> parseIPLiteral(std::string_view host);

}  // namespace relay
