/*
 * Turns SOCKS command and reply codes into the texts used to describe them, falling back to the
 * decimal number for a code outside the tables.
 */
#include "platform/relay/socks.h"

namespace relay {

std::string String(SocksCmd cmd) {
    switch (cmd) {
    case SocksCmd::Connect: return "socks connect";
    case SocksCmd::Bind: return "socks bind";
    case SocksCmd::Associate: return "socks associate";
    case SocksCmd::ExtConnectUDP: return "socks ext connect udp";
    case SocksCmd::ExtBindUDP: return "socks ext bind udp";
    }
    // The enum can hold any byte, so a value no case matched ends up here: 0x7F gives "socks 127".
    return "socks " + std::to_string(static_cast<unsigned>(cmd));
}

std::string String(SocksReply reply) {
    switch (reply) {
    case SocksReply::Succeeded: return "succeeded";
    case SocksReply::GeneralFailure: return "general SOCKS server failure";
    case SocksReply::NotAllowed: return "connection not allowed by ruleset";
    case SocksReply::NetworkUnreachable: return "network unreachable";
    case SocksReply::HostUnreachable: return "host unreachable";
    case SocksReply::ConnectionRefused: return "connection refused";
    case SocksReply::TTLExpired: return "TTL expired";
    case SocksReply::CommandNotSupported: return "Command not supported";
    case SocksReply::AddressNotSupported: return "address type not supported";
    }
    // The cast to unsigned makes the code print as a number: 0x09 gives "unknown code: 9".
    return "unknown code: " + std::to_string(static_cast<unsigned>(reply));
}

}  // namespace relay
