// Test helper: a connected pair of loopback TCP sockets.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace lib::http::testing {

struct socketPair {
    boost::asio::ip::tcp::socket writer;
    boost::asio::ip::tcp::socket reader;
};

// The writer's end is non-blocking, its writes failing with would_block;
// the reader's reads wait. Both descriptors are non-blocking, as the
// service's are. With `buffers`, the writer's send buffer and the reader's
// receive buffer are that small, so that a socket takes large pieces in parts.
inline socketPair connectedPair(boost::asio::io_context& io, int buffers = 0) {
    using tcp = boost::asio::ip::tcp;
    tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
    tcp::socket writer(io);
    writer.open(tcp::v4());
    if (buffers) writer.set_option(boost::asio::socket_base::send_buffer_size(buffers));
    writer.connect(acceptor.local_endpoint());
    tcp::socket reader = acceptor.accept();
    if (buffers) reader.set_option(boost::asio::socket_base::receive_buffer_size(buffers));
    writer.non_blocking(true);
    reader.native_non_blocking(true);
    return {std::move(writer), std::move(reader)};
}

}  // namespace lib::http::testing
