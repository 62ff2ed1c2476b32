// The code tables of the relay protocol: SOCKS version 5 with two extension
// commands that carry UDP datagrams framed over the TCP stream.
#pragma once

#include <cstdint>
#include <string>

namespace relay {

inline constexpr std::uint8_t socksVersion = 0x05;

enum class SocksCmd : std::uint8_t {
    Connect = 0x01,
    Bind = 0x02,
    Associate = 0x03,
    ExtConnectUDP = 0xE2,
    ExtBindUDP = 0xE3,
};

enum class SocksReply : std::uint8_t {
    Succeeded = 0x00,
    GeneralFailure = 0x01,
    NotAllowed = 0x02,
    NetworkUnreachable = 0x03,
    HostUnreachable = 0x04,
    ConnectionRefused = 0x05,
    TTLExpired = 0x06,
    CommandNotSupported = 0x07,
    AddressNotSupported = 0x08,
};

enum class AuthMethod : std::uint8_t {
    NoAuth = 0x00,
    NoAcceptable = 0xFF,
};

// "socks connect", ...; an unknown command as "socks " and its decimal code.
std::string String(SocksCmd cmd);
// "succeeded", "connection refused", ...; an unknown code as "unknown code: " and its decimal code.
std::string String(SocksReply reply);

}  // namespace relay
