// For targets whose decoder reads from a connection: a stream socket that
// holds the input and then ends, and a way to run the read to its end.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace fuzz {

namespace asio = boost::asio;

// The input must fit the socket's buffer, which takes some hundred KiB.
inline asio::ip::tcp::socket streamHolding(asio::io_context& io, const std::uint8_t* data, std::size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    if (::write(fds[1], data, size) != static_cast<ssize_t>(size)) std::abort();
    ::close(fds[1]);
    asio::ip::tcp::socket reader(io);
    reader.assign(asio::ip::tcp::v4(), fds[0]);
    return reader;
}

// How many bytes the stream still holds.
inline std::size_t unread(asio::ip::tcp::socket& s) {
    std::size_t left = 0;
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) return left;
        left += n;
    }
}

template <class T>
asio::awaitable<void> storeResult(asio::awaitable<T> op, std::optional<T>& out) {
    out = co_await std::move(op);
}

// Runs the operation on `io` until it completes.
template <class T>
T runToEnd(asio::io_context& io, asio::awaitable<T> op) {
    std::optional<T> out;
    asio::co_spawn(io, storeResult(std::move(op), out), asio::detached);
    io.run();
    io.restart();
    if (!out) std::abort();
    return std::move(*out);
}

}  // namespace fuzz
