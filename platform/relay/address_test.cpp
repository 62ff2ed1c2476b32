/*
 * Pins down the address code through exact wire bytes and exact error texts, mostly with tables of
 * cases run in a loop. Encoding cases compare whole strings, so a missing or extra byte fails
 * them. Stream decoding goes through decodeFrom, which runs the coroutine on an io_context of its
 * own and then collects what the stream still holds. The custom-address tests go both ways between
 * a pair of texts and a name, and the last test covers the texts of the SOCKS command and reply
 * codes.
 */
#include "platform/relay/address.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>

#include "platform/relay/relay_testing.h"
#include "platform/relay/socks.h"

namespace relay {
namespace {

using testing::hex;
namespace asio = boost::asio;

// Covers the choice between the three wire forms. The host decides it: an IPv4 or mapped literal
// gives type 01, another IPv6 literal 04, and other text 03 with a length byte. An empty host
// falls back to 0.0.0.0.
TEST(WriteAddrWithStr, WritesTheAddressOfAHostAndPortText) {
    // The longest name whose length still fits the single length byte, FF.
    const std::string name255(255, 'n');
    struct {
        std::string in, want;
    } cases[] = {
        {"10.0.0.5:80", hex("01 0A000005 0050")},
        {"[::1]:8443", hex("04 000000000000000000000000000000 01 20FB")},
        {"[::ffff:10.0.0.5]:80", hex("01 0A000005 0050")},
        {"nas.lan:443", hex("03 07") + "nas.lan" + hex("01BB")},
        {name255 + ":1", hex("03 FF") + name255 + hex("0001")},
        {":0", hex("01 00000000 0000")},
        {"0.0.0.0:65535", hex("01 00000000 FFFF")},
        // A zone makes it no IP literal: the text goes out as a name.
        // Whether or not this machine has such an interface.
        {"[fe80::1%eth0]:80", hex("03 0C") + "fe80::1%eth0" + hex("0050")},
        {"[fe80::1%lo]:80", hex("03 0A") + "fe80::1%lo" + hex("0050")},
        {"[fe80::1%1]:80", hex("03 09") + "fe80::1%1" + hex("0050")},
        {"[fe80::1%nosuchif9]:80", hex("03 11") + "fe80::1%nosuchif9" + hex("0050")},
    };
    for (const auto& c : cases) {
        // A fresh string for each case, since the function appends to what it is given.
        std::string out;
        EXPECT_EQ(WriteAddrWithStr(out, c.in), nullptr) << c.in;
        EXPECT_EQ(out, c.want) << c.in;
    }
}

// The errors come from three stages: splitting the text, parsing and range-checking the port, and
// encoding the name. The 256-byte name gets through the first two and fails in the last.
TEST(WriteAddrWithStr, RefusesBadTextsAndWritesNothing) {
    struct {
        std::string in, want;
    } cases[] = {
        {std::string(256, 'n') + ":1", "string too long"},
        {"host:65536", "port number out of range 65536"},
        {"host:-1", "port number out of range -1"},
        {"host:99999999999999999999", "parsing port \"99999999999999999999\": value out of range"},
        {"host:http", "parsing port \"http\": invalid syntax"},
        {"host:", "parsing port \"\": invalid syntax"},
        {"host", "address host: missing port in address"},
        {"::1:80", "address ::1:80: too many colons in address"},
        {"[::1]", "address [::1]: missing port in address"},
        {"[::1]:80:81", "address [::1]:80:81: too many colons in address"},
        {"[::1]x:80", "address [::1]x:80: missing port in address"},
        {"[::1:80", "address [::1:80: missing ']' in address"},
        {"a[b:80", "address a[b:80: unexpected '[' in address"},
        {"ab]:80", "address ab]:80: unexpected ']' in address"},
    };
    for (const auto& c : cases) {
        // Starts out non-empty, so the check below notices both a partial append and a string that
        // was cleared.
        std::string out = "kept";
        EXPECT_EQ(lib::errorText(WriteAddrWithStr(out, c.in)), c.want) << c.in;
        EXPECT_EQ(out, "kept") << c.in;
    }
}

// Brackets are removed from the host, and an empty host is accepted with or without them. The port
// may carry a plus sign or leading zeros, as it is read as a plain decimal integer.
TEST(SplitHostPort, SplitsAtTheLastColonAndParsesThePort) {
    struct {
        std::string in, host;
        std::uint16_t port;
    } cases[] = {
        {"nas.lan:443", "nas.lan", 443}, {"[::1]:8443", "::1", 8443}, {":0", "", 0},
        {"[]:1", "", 1},                 {"h:+80", "h", 80},          {"h:0080", "h", 80},
    };
    for (const auto& c : cases) {
        auto got = SplitHostPort(c.in);
        // Must be an ASSERT: the lines below dereference the result, which holds no value after a
        // failure.
        ASSERT_TRUE(got) << c.in << ": " << lib::errorText(got.error());
        EXPECT_EQ(got->first, c.host) << c.in;
        EXPECT_EQ(got->second, c.port) << c.in;
    }
}

// Builds Address values directly, without the text parser, and so reaches states a text cannot
// give, such as an IP and a name together.
TEST(AddressEncode, WritesTheTypeTheBytesAndThePort) {
    struct {
        Address in;
        std::string want;
    } cases[] = {
        {{"", asio::ip::make_address("192.168.1.2"), 53}, hex("01 C0A80102 0035")},
        {{"", asio::ip::make_address("::ffff:192.168.1.2"), 53}, hex("01 C0A80102 0035")},
        {{"", asio::ip::make_address("2001:db8::1"), 443}, hex("04 20010DB8000000000000000000000001 01BB")},
        // An IP wins over a name; neither gives 0.0.0.0.
        {{"ignored", asio::ip::make_address("10.0.0.5"), 80}, hex("01 0A000005 0050")},
        {{"", std::nullopt, 7}, hex("01 00000000 0007")},
        {{"", std::nullopt, 0}, hex("01 00000000 0000")},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(c.in.encode(out), nullptr);
        EXPECT_EQ(out, c.want) << c.in.String();
    }
}

struct decoded {
    lib::Error err;
    Address address;
    std::string rest;  // what the stream still held afterwards
};

// Feeds the bytes to the stream decode and returns its error, the address and the unread
// remainder.
decoded decodeFrom(std::string_view bytes) {
    asio::io_context io;
    auto stream = testing::streamOf(io, bytes);
    decoded out;
    out.err = testing::run(io, out.address.decode(stream));
    boost::system::error_code ec;
    // The remainder cannot be longer than the input, so this is room enough for the read below.
    out.rest.resize(bytes.size());
    // Reads until the stream ends, which is reported through ec instead of an exception and is
    // expected here. The count returned then cuts the string to the bytes that really arrived.
    out.rest.resize(asio::read(stream, asio::buffer(out.rest), ec));
    return out;
}

// A name of length zero is valid on the wire and leaves both the name and the IP empty, hence the
// text ":80". The mapped address arrives as type 04 but prints as IPv4.
TEST(AddressDecode, ReadsExactlyOneAddress) {
    struct {
        std::string in, fqdn, text;
        std::uint16_t port;
    } cases[] = {
        {hex("03 00 0050"), "", ":80", 80},
        {hex("01 0A000005 0050"), "", "10.0.0.5:80", 80},
        {hex("04 00000000000000000000000000000001 01BB"), "", "[::1]:443", 443},
        {hex("04 00000000000000000000FFFF0A000005 0050"), "", "10.0.0.5:80", 80},
        {hex("03 07") + "nas.lan" + hex("01BB"), "nas.lan", "nas.lan:443", 443},
    };
    for (const auto& c : cases) {
        // The extra bytes stand for the data that follows an address on a real stream; they must
        // still be there afterwards.
        auto got = decodeFrom(c.in + "tail");
        EXPECT_EQ(got.err, nullptr) << lib::errorText(got.err);
        EXPECT_EQ(got.address.FQDN(), c.fqdn);
        EXPECT_EQ(got.address.Port(), c.port);
        EXPECT_EQ(got.address.String(), c.text);
        EXPECT_EQ(got.address.Network(), "socks5");
        EXPECT_EQ(got.rest, "tail") << "decode must not read past the address";
    }
}

// The text depends on where the stream stops. A read that gets no byte at all gives "EOF", as
// after a lone 03, whose length byte is read separately. A read that gets some of its bytes gives
// "unexpected EOF". A bad type is refused on the first byte, whatever follows.
TEST(AddressDecode, FailsOnABadTypeOrAShortStream) {
    struct {
        std::string in, want;
    } cases[] = {
        {hex("02"), "unrecognized address type"},
        {hex("05 0000"), "unrecognized address type"},
        {"", "EOF"},
        {hex("01 0A00"), "unexpected EOF"},
        {hex("03"), "EOF"},
        {hex("03 05") + "ab", "unexpected EOF"},
        {hex("04 0000"), "unexpected EOF"},
    };
    for (const auto& c : cases) EXPECT_EQ(lib::errorText(decodeFrom(c.in).err), c.want);
}

TEST(AddressConversion, ToTCPAddrAndToUDPAddrKeepTheIPAndPort) {
    Address a{"", asio::ip::make_address("10.0.0.5"), 80};
    EXPECT_EQ(a.ToTCPAddr(), asio::ip::tcp::endpoint(asio::ip::make_address("10.0.0.5"), 80));
    EXPECT_EQ(a.ToUDPAddr(), asio::ip::udp::endpoint(asio::ip::make_address("10.0.0.5"), 80));
    Address named{"nas.lan", std::nullopt, 443};
    EXPECT_EQ(named.ToTCPAddr(), asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 443));
}

TEST(CustomAddress, CarriesANetworkAndAnAddressInTheName) {
    auto a = NewCustomAddress("tcp", "a:1");
    EXPECT_EQ(a.fqdn, "dGNw.YTox.custom");
    EXPECT_EQ(a.port, 0);
    EXPECT_FALSE(a.ip);
    EXPECT_TRUE(IsCustomNetworkAddress(a));
    EXPECT_EQ(a.Network(), "tcp");
    EXPECT_EQ(a.String(), "a:1");

    // Every length modulo three, and bytes that use "+" and "/".
    for (std::string network : {"p", "pq", "pqr", "pqrs", "\xfb\xff\xfe"}) {
        auto b = NewCustomAddress(network, "[::1]:443");
        EXPECT_EQ(b.fqdn.find('='), std::string::npos);
        auto parsed = ParseCustomFQDN(b.fqdn);
        ASSERT_TRUE(parsed) << b.fqdn;
        EXPECT_EQ(parsed->first, network);
        EXPECT_EQ(parsed->second, "[::1]:443");
    }
    // FB FF splits into the six-bit values 62, 63 and 60, which are "+", "/" and "8". The empty
    // address leaves nothing between the two dots.
    EXPECT_EQ(NewCustomAddress("\xfb\xff", "").fqdn, "+/8..custom");
}

TEST(CustomAddress, OnlyPortZeroAndTheSuffixMakeOne) {
    EXPECT_FALSE(IsCustomNetworkAddress({"dGNw.YTox.custom", std::nullopt, 1}));
    // Seven characters, the suffix alone, are just enough to count as custom, although such a name
    // does not parse.
    EXPECT_TRUE(IsCustomNetworkAddress({".custom", std::nullopt, 0}));
    EXPECT_FALSE(IsCustomNetworkAddress({"custom", std::nullopt, 0}));
    EXPECT_FALSE(IsCustomNetworkAddress({"nas.lan", std::nullopt, 0}));
    // Port 1 makes this an ordinary domain, so the encoded name is shown as it stands.
    Address notCustom{"dGNw.YTox.custom", std::nullopt, 1};
    EXPECT_EQ(notCustom.Network(), "socks5");
    EXPECT_EQ(notCustom.String(), "dGNw.YTox.custom:1");
    // A custom name that does not parse gives empty texts.
    Address broken{"a.b.c.custom", std::nullopt, 0};
    EXPECT_EQ(broken.Network(), "");
    EXPECT_EQ(broken.String(), "");
}

// Byte positions count from the start of the part being decoded, so the "!" in the second part is
// at 2. The five-character parts fail on their length, before their characters are looked at, and
// report the last position, 4.
TEST(ParseCustomFQDN, RefusesNamesThatAreNotTwoBase64Parts) {
    struct {
        std::string in, want;
    } cases[] = {
        {"YQ.Yg.Yw.custom", "invalid custom address"},
        {"dGNw.custom", "invalid custom address"},
        {".custom", "invalid custom address"},
        {"dGNw.YT!x.custom", "illegal base64 data at input byte 2"},
        {"dGNw=.YTox.custom", "illegal base64 data at input byte 4"},
        {"dGNwY.YTox.custom", "illegal base64 data at input byte 4"},
    };
    for (const auto& c : cases) {
        auto got = ParseCustomFQDN(c.in);
        ASSERT_FALSE(got) << c.in;
        EXPECT_EQ(lib::errorText(got.error()), c.want) << c.in;
    }
    // The suffix may be missing, and the two parts are still found.
    auto bare = ParseCustomFQDN("dGNw.YTox");
    ASSERT_TRUE(bare);
    EXPECT_EQ(*bare, (std::pair<std::string, std::string>{"tcp", "a:1"}));
}

// Each byte is read both as a command and as a reply; the enum type picks the overload. Codes
// without a name show their number in decimal, so 0xE2 as a reply gives 226.
TEST(SocksCodes, HaveTheirTexts) {
    struct {
        std::uint8_t code;
        std::string cmd, reply;
    } cases[] = {
        {0x00, "socks 0", "succeeded"},
        {0x01, "socks connect", "general SOCKS server failure"},
        {0x02, "socks bind", "connection not allowed by ruleset"},
        {0x03, "socks associate", "network unreachable"},
        {0x04, "socks 4", "host unreachable"},
        {0x05, "socks 5", "connection refused"},
        {0x06, "socks 6", "TTL expired"},
        {0x07, "socks 7", "Command not supported"},
        {0x08, "socks 8", "address type not supported"},
        {0x09, "socks 9", "unknown code: 9"},
        {0xE2, "socks ext connect udp", "unknown code: 226"},
        {0xE3, "socks ext bind udp", "unknown code: 227"},
        {0xFF, "socks 255", "unknown code: 255"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(String(static_cast<SocksCmd>(c.code)), c.cmd);
        EXPECT_EQ(String(static_cast<SocksReply>(c.code)), c.reply);
    }
}

}  // namespace
}  // namespace relay
