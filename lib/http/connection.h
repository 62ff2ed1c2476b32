// State of one accepted connection, shared by the request and the response
// writer of the exchange that is running on it. Internal to lib/http.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <optional>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/http/bounded_parser.h"
#include "lib/http/event.h"

namespace lib::http::detail {

struct connection {
    explicit connection(boost::asio::ip::tcp::socket s) : socket(std::move(s)), watchEnded(socket.get_executor()) {
        watchEnded.notify();
        // Room for request bodies to arrive in large reads rather than 512 bytes at a time.
        buffer.reserve(16 * 1024);
    }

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
    // Watching for the client going away while the handler runs.
    boost::asio::cancellation_signal watchCancel;
    event watchEnded;
    bool watching = false;
};

// Once a request's body has been read, the connection is watched: a client
// that closes it ends the request's context, so that work done on its
// behalf (a forwarded request, say) stops at once.
void startDisconnectWatch(const std::shared_ptr<connection>& conn);
void stopDisconnectWatch(connection& conn);

}  // namespace lib::http::detail
