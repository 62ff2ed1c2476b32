// Helpers for the relay tests: running a coroutine to its end, and a pair of
// connected loopback TCP sockets to feed bytes through.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <string_view>
#include <utility>

namespace relay::testing {

// Runs the coroutine on io until it has finished and returns its result.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    std::exception_ptr failure;
    bool done = false;
    auto body = [&]() -> boost::asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            result.emplace(true);
        } else {
            result.emplace(co_await std::move(task));
        }
    };
    boost::asio::co_spawn(io, body, [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    io.restart();
    while (!done) io.run_one();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

inline std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> socketPair(boost::asio::io_context& io) {
    using boost::asio::ip::tcp;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    return {std::move(client), acceptor.accept()};
}

// A socket from which the given bytes can be read, followed by the end of the stream.
inline boost::asio::ip::tcp::socket streamOf(boost::asio::io_context& io, std::string_view bytes) {
    auto [reader, writer] = socketPair(io);
    boost::asio::write(writer, boost::asio::buffer(bytes.data(), bytes.size()));
    writer.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
    return std::move(reader);
}

// Bytes from a hexadecimal text, spaces ignored: "05 01 00".
inline std::string hex(std::string_view text) {
    std::string out;
    int high = -1;
    for (char c : text) {
        if (c == ' ') continue;
        int v = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<char>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

}  // namespace relay::testing
