// Helpers for the relay tests: running a coroutine to its end, and a pair of
// connected loopback TCP sockets to feed bytes through.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace relay::testing {

// Runs the coroutine on io until it has finished and returns its result.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    return done.get();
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
