// The relay's answer to a SOCKS5 request, read from a real stream socket
// that holds the input and then ends. The reader must never read past the
// reply: what follows it belongs to the tunnel.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/relay/rsclient.h"

namespace asio = boost::asio;

namespace {

// Bytes left unread in the stream.
std::size_t drain(asio::ip::tcp::socket& s) {
    std::size_t left = 0;
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) return left;
        left += n;
    }
}

asio::awaitable<void> readReplyInto(asio::ip::tcp::socket& s, std::optional<lib::Result<relay::Address>>& reply) {
    reply = co_await relay::readReply(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A reply is at most 3 + 1 + 1 + 255 + 2 bytes; more only tests the socket.
    if (size > 1024) return 0;
    static asio::io_context io;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    if (::write(fds[1], data, size) != static_cast<ssize_t>(size)) std::abort();
    ::close(fds[1]);
    asio::ip::tcp::socket reader(io);
    reader.assign(asio::ip::tcp::v4(), fds[0]);

    std::optional<lib::Result<relay::Address>> reply;
    asio::co_spawn(io, readReplyInto(reader, reply), asio::detached);
    io.run();
    io.restart();
    if (!reply) std::abort();
    std::size_t consumed = size - drain(reader);
    if (*reply) {
        // The reply's length follows from the address it names.
        std::string encoded;
        if ((*reply)->encode(encoded)) std::abort();
        const auto& ip = (*reply)->IP();
        bool reencodable = !(*reply)->FQDN().empty() || (ip && (ip->is_v4() || !ip->to_v6().is_v4_mapped()));
        if (reencodable && consumed != 3 + encoded.size()) std::abort();
    } else if (consumed > 3 + 1 + 1 + 255 + 2) {
        std::abort();
    }
    return 0;
}
