// Completion tokens and socket writes shared by lib/http: errors come back
// as values, not exceptions.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/container/static_vector.hpp>
#include <functional>
#include <string>
#include <tuple>

namespace lib::http {

inline constexpr auto useTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// The pieces of one write, held in place: a body copy makes one write per
// piece it moves, and a list on the heap would cost an allocation each. The
// most a reply writes at once is its head, a chunk's size line, data and
// line end, and the last chunk.
using bufferList = boost::container::static_vector<boost::asio::const_buffer, 5>;

// A relay may hold a small segment back until the last one is acknowledged
// (Nagle's algorithm): acknowledging at once, rather than after the system's
// delayed-acknowledgement pause, keeps it from waiting. The system ends this
// mode by itself, so it is renewed each time a connection is about to wait
// for its peer: that is when an acknowledgement still owed would hold the
// relay back. While bytes flow, acknowledgements go out as the system paces
// them, without a call per read.
inline void acknowledgeAtOnce(boost::asio::ip::tcp::socket& socket) {
    int on = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// Writes all of `buffers` to a non-blocking socket. What the socket takes at
// once goes at once, so that the caller's buffer is free again before
// anything else runs: an operation's completion would come only after every
// other connection ready at the time had run, and many connections would
// hold their buffers meanwhile. For the rest it waits for room, as one
// buffer where it can: a write that waits for a client which reads nothing
// then holds a small operation, not one with room for a long list of pieces.
// With `beforeWait`, the rest is copied first and `beforeWait` is called, so
// that the caller can give its buffer back while the client takes its time:
// the copy is as large as what waits, however large the caller's buffer.
inline boost::asio::awaitable<boost::system::error_code> sendAll(boost::asio::ip::tcp::socket& socket,
                                                                 bufferList buffers,
                                                                 std::function<void()> beforeWait = nullptr) {
    boost::system::error_code ec;
    std::size_t sent = socket.write_some(buffers, ec);
    if (ec && ec != boost::asio::error::would_block) co_return ec;
    auto first = buffers.begin();
    for (; first != buffers.end() && sent >= first->size(); ++first) sent -= first->size();
    buffers.erase(buffers.begin(), first);
    if (buffers.empty()) co_return boost::system::error_code{};
    buffers.front() += sent;
    if (beforeWait) {
        std::string rest(boost::asio::buffer_size(buffers), '\0');
        boost::asio::buffer_copy(boost::asio::buffer(rest), buffers);
        beforeWait();
        std::tie(ec, std::ignore) = co_await boost::asio::async_write(socket, boost::asio::buffer(rest), useTuple);
        co_return ec;
    }
    // Two statements: a conditional expression of two operations under one
    // co_await is miscompiled (its temporaries are destroyed twice).
    if (buffers.size() == 1) {
        std::tie(ec, std::ignore) = co_await boost::asio::async_write(socket, buffers.front(), useTuple);
    } else {
        std::tie(ec, std::ignore) = co_await boost::asio::async_write(socket, buffers, useTuple);
    }
    co_return ec;
}

// Reads what `stream` has into `room` at once, or else waits for bytes. As
// with sendAll, a read that can be done now is not queued behind every other
// ready connection, holding its room meanwhile.
template <class Stream>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> readSomeNow(Stream& stream,
                                                                                       boost::asio::mutable_buffer room) {
    boost::system::error_code ec;
    std::size_t n = stream.read_some(room, ec);
    if (ec == boost::asio::error::would_block) std::tie(ec, n) = co_await stream.async_read_some(room, useTuple);
    co_return std::tuple{ec, n};
}

}  // namespace lib::http
