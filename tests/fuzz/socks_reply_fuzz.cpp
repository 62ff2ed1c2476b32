// The relay's answer to a SOCKS5 request, read from a real stream socket
// that holds the input and then ends. The reader must never read past the
// reply: what follows it belongs to the tunnel.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/relay/rsclient.h"
#include "tests/fuzz/stream_input.h"

namespace {

// Whether encoding the address gives back the bytes it was read from; an
// IPv4-mapped IPv6 address and an empty name are written in other forms.
bool encodesAsRead(const relay::Address& a) {
    const auto& ip = a.IP();
    return !a.FQDN().empty() || (ip && (ip->is_v4() || !ip->to_v6().is_v4_mapped()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A reply is at most 3 + 1 + 1 + 255 + 2 bytes; more only tests the socket.
    constexpr std::size_t longestReply = 3 + 1 + 1 + 255 + 2;
    if (size > 1024) return 0;
    static boost::asio::io_context io;
    auto stream = fuzz::streamHolding(io, data, size);
    auto reply = fuzz::runToEnd(io, relay::readReply(stream));
    std::size_t consumed = size - fuzz::unread(stream);
    if (reply) {
        std::string encoded;
        if (reply->encode(encoded)) std::abort();
        if (encodesAsRead(*reply) && consumed != 3 + encoded.size()) std::abort();
    } else if (consumed > longestReply) {
        std::abort();
    }
    return 0;
}
