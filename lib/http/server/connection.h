// State of one accepted connection, shared by the request and the response
// writer of the exchange that is running on it. Internal to lib/http.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/http/bounded_parser.h"
#include "lib/http/server/connection_deadline.h"
#include "lib/http/event.h"

namespace lib::http::detail {

struct connection {
    connection(boost::asio::ip::tcp::socket s, std::chrono::steady_clock::duration recheck)
        : socket(std::move(s)), watchEnded(socket.get_executor()), deadline(socket, recheck) {
        watchEnded.notify();
        buffer.reserve(headerReadSize);
        // Bytes that are there, or room that is, are used at once (see
        // readBodySome); waits go through the reactor as ever.
        boost::system::error_code ignored;
        socket.non_blocking(true, ignored);
    }

    // Room for a whole header in one read; a body's reads make room for
    // themselves.
    static constexpr std::size_t headerReadSize = 4 * 1024;

    boost::asio::ip::tcp::socket socket;
    boost::beast::flat_buffer buffer;
    std::optional<requestParser> parser;
    // Reading the body failed, or the client ended its input before the
    // body's end. The socket is not read again: after the end of the input a
    // read would never complete.
    Error bodyError;
    // The client waits for "100 Continue" before it sends the body.
    bool expectContinue = false;
    bool continueSent = false;
    // The socket was handed to a handler; the server no longer touches it.
    bool hijacked = false;

    // The context of the request being served, ended when the client goes away.
    Context requestCtx;
    // The wait for the socket to turn readable, which takes nothing from it.
    boost::asio::cancellation_signal watchCancel;
    event watchEnded;
    bool watching = false;
    // The wait ended with the client's end of input, or a failure.
    bool peerGone = false;
    // Requests read so far, and whether a handler is at work on the last.
    std::uint64_t exchanges = 0;
    bool handling = false;
    char peeked = 0;

    connectionDeadline deadline;
};

// Waits for the socket to turn readable, once a request's body has been
// read and its handler has had to wait for something. While the handler
// works, readable means the client went away (its context then ends, so that
// work done on its behalf, a forwarded request say, stops at once) or the
// next request is coming; after the reply, the same wait is the wait for the
// next request. So watching costs nothing while the client stays.
void startDisconnectWatch(const std::shared_ptr<connection>& conn);
void stopDisconnectWatch(connection& conn);

}  // namespace lib::http::detail
