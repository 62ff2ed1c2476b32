/*
 * Turns relay addresses into wire bytes and back, and into the host-and-port texts that callers
 * use. WriteAddrWithStr takes a text through SplitHostPort and parseIPLiteral into an Address,
 * whose encode appends the bytes. On the way in, the socket decode gathers the bytes of one
 * address and leaves their parsing to the span decode. Custom addresses take the same paths as
 * domain names: NewCustomAddress packs two texts into the name, and Network and String unpack them
 * again through ParseCustomFQDN.
 */
#include "platform/relay/address.h"

#include <array>
#include <charconv>
#include <fmt/format.h>

#include "lib/net_address.h"
#include "platform/relay/stream.h"

namespace relay {
namespace asio = boost::asio;

namespace {

constexpr std::string_view customSuffix = ".custom";
// A character's index is its six-bit value, so the order matters to both the encoder and the
// decoder.
constexpr std::string_view base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard Base64 without "=" padding.
std::string base64Encode(std::string_view in) {
    std::string out;
    // Rounds 4n/3 up: 1 byte gives 2 characters, 2 give 3 and 3 give 4.
    out.reserve((in.size() * 4 + 2) / 3);
    std::uint32_t bits = 0;
    int count = 0;
    // Read as unsigned, since a sign-extended byte above 0x7F would overwrite the bits still
    // pending in the accumulator.
    for (unsigned char c : in) {
        bits = (bits << 8) | c;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out.push_back(base64Alphabet[(bits >> count) & 0x3F]);
        }
    }
    // Two or four bits are left when the length is no multiple of three; they are filled with
    // zeros on the right. "p" (0x70) gives 011100 and 00, hence "cA".
    if (count > 0) out.push_back(base64Alphabet[(bits << (6 - count)) & 0x3F]);
    return out;
}

// Leftover bits of the last group are dropped without a check, so "YQ" and "YR" both decode to
// "a". Padding is refused, as "=" is not in the alphabet.
lib::Result<std::string> base64Decode(std::string_view in) {
    auto illegal = [](std::size_t at) {
        return lib::fail(lib::newError(fmt::format("illegal base64 data at input byte {}", at)));
    };
    // A lone character in the last group cannot carry a whole byte.
    if (in.size() % 4 == 1) return illegal(in.size() - 1);
    std::string out;
    out.reserve(in.size() * 3 / 4);
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        auto value = base64Alphabet.find(in[i]);
        if (value == std::string_view::npos) return illegal(i);
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        // One test per character is enough: the count runs 6, 12, 10, 8, so no character completes
        // more than one byte.
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

// High byte first, as the protocol wants: 443 goes out as 01 BB.
void appendPort(std::string& w, std::uint16_t port) {
    w.push_back(static_cast<char>(port >> 8));
    w.push_back(static_cast<char>(port & 0xFF));
}

void appendBytes(std::string& w, const auto& bytes) { w.append(reinterpret_cast<const char*>(bytes.data()), bytes.size()); }

// A decimal integer with an optional sign, as a port text is parsed.
lib::Result<long long> parseInt(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    // Parsed as unsigned so that from_chars takes no sign of its own, which makes "+-5" a syntax
    // error.
    unsigned long long value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    auto failure = [&](std::string_view why) {
        return lib::fail(lib::newError(fmt::format("parsing port \"{}\": {}", text, why)));
    };
    // Tested before the range, because from_chars moves past all the digits even when they
    // overflow. Twenty nines followed by "x" are therefore bad syntax, not out of range.
    if (digits.empty() || end != digits.data() + digits.size() || ec == std::errc::invalid_argument)
        return failure("invalid syntax");
    constexpr unsigned long long limit = 1ULL << 63;
    if (ec == std::errc::result_out_of_range || value > limit || (!negative && value == limit))
        return failure("value out of range");
    return negative ? -static_cast<long long>(value) : static_cast<long long>(value);
}

}  // namespace

lib::Error Address::encode(std::string& w) const {
    // An IP takes precedence over a name when both are set.
    if (ip) {
        if (ip->is_v4() || ip->to_v6().is_v4_mapped()) {
            auto v4 = ip->is_v4() ? ip->to_v4() : asio::ip::make_address_v4(asio::ip::v4_mapped, ip->to_v6());
            w.push_back(static_cast<char>(atypIPv4));
            appendBytes(w, v4.to_bytes());
        } else {
            w.push_back(static_cast<char>(atypIPv6));
            appendBytes(w, ip->to_v6().to_bytes());
        }
    } else if (!fqdn.empty()) {
        // The length travels in one byte, so 255 is the most it can say. The test comes before the
        // first append to keep w unchanged on failure.
        if (fqdn.size() >= 256) return lib::newError("string too long");
        w.push_back(static_cast<char>(atypDomain));
        w.push_back(static_cast<char>(fqdn.size()));
        w.append(fqdn);
    } else {
        w.append("\x01\x00\x00\x00\x00", 5);
    }
    appendPort(w, port);
    return nullptr;
}

asio::awaitable<lib::Error> Address::decode(asio::ip::tcp::socket& r) {
    // The type (and for a name its length) tells how many bytes follow; they
    // are read together and decoded as one.
    std::array<std::uint8_t, 2 + 255 + 2> bytes{};
    if (auto err = co_await readFull(r, asio::buffer(bytes.data(), 1))) co_return err;
    // have counts the bytes already read and total the size of the whole address, so the last read
    // asks for exactly the difference.
    std::size_t have = 1, total = 0;
    switch (bytes[0]) {
    case atypIPv4: total = 1 + 4 + 2; break;
    case atypIPv6: total = 1 + 16 + 2; break;
    case atypDomain:
        if (auto err = co_await readFull(r, asio::buffer(bytes.data() + 1, 1))) co_return err;
        have = 2;
        // A 7-byte name makes 11 bytes in all; the longest makes 259, which just fills the array.
        total = 2 + bytes[1] + 2;
        break;
    default: co_return lib::newError("unrecognized address type");
    }
    if (auto err = co_await readFull(r, asio::buffer(bytes.data() + have, total - have))) co_return err;
    // Parsing starts after all the bytes have arrived, so a failed read leaves the members as they
    // were.
    auto used = decode(std::span<const std::uint8_t>(bytes.data(), total));
    co_return used ? nullptr : used.error();
}

// Each case checks the size before it touches a member, so a failed decode changes nothing.
// Success sets either the IP or the name and clears the other, which matters when an Address is
// reused.
lib::Result<std::size_t> Address::decode(std::span<const std::uint8_t> in) {
    if (in.empty()) return lib::fail(eofError());
    auto portAt = [&](std::size_t at) { return static_cast<std::uint16_t>(in[at] << 8 | in[at + 1]); };
    switch (in[0]) {
    case atypIPv4: {
        if (in.size() < 1 + 4 + 2) return lib::fail(unexpectedEOFError());
        asio::ip::address_v4::bytes_type bytes;
        std::copy_n(in.begin() + 1, 4, bytes.begin());
        fqdn.clear();
        ip = asio::ip::address_v4(bytes);
        port = portAt(5);
        return std::size_t{1 + 4 + 2};
    }
    case atypIPv6: {
        if (in.size() < 1 + 16 + 2) return lib::fail(unexpectedEOFError());
        asio::ip::address_v6::bytes_type bytes;
        std::copy_n(in.begin() + 1, 16, bytes.begin());
        fqdn.clear();
        ip = asio::ip::address_v6(bytes);
        port = portAt(17);
        return std::size_t{1 + 16 + 2};
    }
    case atypDomain: {
        if (in.size() < 2) return lib::fail(unexpectedEOFError());
        std::size_t length = in[1];
        if (in.size() < 2 + length + 2) return lib::fail(unexpectedEOFError());
        // A zero length is accepted and leaves the name empty; encoding that address again writes
        // the IPv4 form of 0.0.0.0.
        fqdn.assign(reinterpret_cast<const char*>(in.data()) + 2, length);
        ip.reset();
        port = portAt(2 + length);
        return 2 + length + 2;
    }
    default: return lib::fail(lib::newError("unrecognized address type"));
    }
}

// A custom name that does not parse gives an empty text, not "socks5".
std::string Address::Network() const {
    if (!IsCustomNetworkAddress(*this)) return "socks5";
    auto parsed = ParseCustomFQDN(fqdn);
    return parsed ? parsed->first : std::string();
}

std::string Address::String() const {
    if (IsCustomNetworkAddress(*this)) {
        auto parsed = ParseCustomFQDN(fqdn);
        return parsed ? parsed->second : std::string();
    }
    if (!ip) return lib::joinHostPort(fqdn, std::to_string(port));
    if (ip->is_v6() && ip->to_v6().is_v4_mapped())
        return lib::joinHostPort(asio::ip::make_address_v4(asio::ip::v4_mapped, ip->to_v6()).to_string(), std::to_string(port));
    return lib::joinHostPort(ip->to_string(), std::to_string(port));
}

asio::ip::tcp::endpoint Address::ToTCPAddr() const { return {ip.value_or(asio::ip::address_v4::any()), port}; }

asio::ip::udp::endpoint Address::ToUDPAddr() const { return {ip.value_or(asio::ip::address_v4::any()), port}; }

Address NewCustomAddress(std::string_view network, std::string_view address) {
    Address a;
    // The alphabet has no dot, so the one between the parts is a clear separator. The port keeps
    // its default 0, which IsCustomNetworkAddress requires. Length is not checked until encode.
    a.fqdn = base64Encode(network) + "." + base64Encode(address) + std::string(customSuffix);
    return a;
}

lib::Result<std::pair<std::string, std::string>> ParseCustomFQDN(std::string_view name) {
    // The suffix is optional, so a bare "dGNw.YTox" parses too.
    if (name.size() > 6 && name.ends_with(customSuffix)) name.remove_suffix(customSuffix.size());
    // Exactly one dot must remain. Either part may be empty: "+/8..custom" is cut to "+/8." and
    // yields an empty address.
    auto dot = name.find('.');
    if (dot == std::string_view::npos || name.find('.', dot + 1) != std::string_view::npos)
        return lib::fail(lib::newError("invalid custom address"));
    auto network = base64Decode(name.substr(0, dot));
    if (!network) return lib::fail(network.error());
    auto address = base64Decode(name.substr(dot + 1));
    if (!address) return lib::fail(address.error());
    return std::pair{std::move(*network), std::move(*address)};
}

bool IsCustomNetworkAddress(const Address& a) {
    // With any other port the same name counts as an ordinary domain.
    return a.port == 0 && a.fqdn.size() > 6 && std::string_view(a.fqdn).ends_with(customSuffix);
}

lib::Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view hostport) {
    auto split = lib::splitHostPort(hostport);
    if (!split) return lib::fail(split.error());
    auto& [host, portText] = *split;
    auto port = parseInt(portText);
    if (!port) return lib::fail(port.error());
    // parseInt accepts signs and large numbers, so "+80" passes as 80 while "-1" and "65536" are
    // refused here. The narrowing cast below then loses nothing.
    if (*port < 0 || *port > 65535) return lib::fail(lib::newError("port number out of range " + portText));
    return std::pair{std::move(host), static_cast<std::uint16_t>(*port)};
}

lib::Error WriteAddrWithStr(std::string& w, std::string_view hostport) {
    auto split = SplitHostPort(hostport);
    if (!split) return split.error();
    Address a;
    a.port = split->second;
    // An empty host is no literal and gives an empty name, which encode writes as 0.0.0.0.
    if (auto ip = parseIPLiteral(split->first)) a.ip = *ip;
    else a.fqdn = std::move(split->first);
    return a.encode(w);
}

std::optional<asio::ip::address> parseIPLiteral(std::string_view host) {
    // A zone is never part of an IP literal. Checked here rather than by the
    // parser, which accepts a zone only when the host has an interface of
    // that name, so the answer would depend on the machine.
    if (host.find('%') != std::string_view::npos) return std::nullopt;
    boost::system::error_code ec;
    // The overload with an error code does not throw, so a host such as "nas.lan" simply gives no
    // value.
    auto ip = asio::ip::make_address(std::string(host), ec);
    if (ec || (ip.is_v6() && ip.to_v6().scope_id() != 0)) return std::nullopt;
    return ip;
}

}  // namespace relay
