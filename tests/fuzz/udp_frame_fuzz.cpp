// One UDP frame read from a real stream socket that holds the input and
// then ends. The first two input bytes choose the size of the caller's
// buffer, which is allocated to the byte so that a read past it is caught.
// A frame is read whole or not at all, and never past its end.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/relay/udp_bind_conn.h"

namespace asio = boost::asio;

namespace {

asio::awaitable<void> readFrameInto(asio::ip::tcp::socket& s, std::span<std::uint8_t> buffer,
                                    std::optional<lib::Result<relay::datagram>>& frame) {
    frame = co_await relay::udpReadFrom(s, buffer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::size_t bufferSize = static_cast<std::size_t>(data[0] << 8 | data[1]);
    data += 2;
    size -= 2;
    // The socket buffer must take the whole input in one write.
    if (size > relay::udpFrameHeaderSize + 65535 + 64) return 0;
    static asio::io_context io;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    int sendBuffer = 1 << 18;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    if (::write(fds[1], data, size) != static_cast<ssize_t>(size)) std::abort();
    ::close(fds[1]);
    asio::ip::tcp::socket reader(io);
    reader.assign(asio::ip::tcp::v4(), fds[0]);

    std::vector<std::uint8_t> buffer(bufferSize);
    std::optional<lib::Result<relay::datagram>> frame;
    asio::co_spawn(io, readFrameInto(reader, buffer, frame), asio::detached);
    io.run();
    io.restart();
    if (!frame) std::abort();
    if (*frame) {
        std::size_t length = static_cast<std::size_t>(data[0] << 8 | data[1]);
        if ((*frame)->n != length || length > bufferSize) std::abort();
    }
    return 0;
}
