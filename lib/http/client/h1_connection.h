// One HTTP/1.1 connection to a target, over plain TCP or TLS, carrying the
// one request of the transport that opened it. The request body is sent
// beside the reading of the answer; after a 101 answer the connection is
// handed over whole, as a raw stream, to the new protocol.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <optional>
#include <variant>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/http/bounded_parser.h"
#include "lib/http/client/continue_gate.h"
#include "lib/http/client/exchange.h"
#include "lib/http/client/tls.h"
#include "lib/http/context_watch.h"
#include "lib/http/event.h"

namespace lib::http {

using targetStream = std::variant<boost::asio::ip::tcp::socket, std::unique_ptr<tlsStream>>;

struct clientConnection : openConnection {
    clientConnection(const boost::asio::any_io_executor& executor, targetStream s);

    targetStream stream;
    boost::beast::flat_buffer buffer;
    std::optional<responseParser> parser;
    contextWatch watch;

    // Sending the request body, which runs beside the reading of the answer.
    continueGate gate;
    event bodyWritten;
    event writerDone;
    boost::asio::cancellation_signal writerCancel;
    Error writeError;
    bool headerTimedOut = false;
    bool closed = false;

    void close() override;
    boost::asio::awaitable<void> finished() override;
};

// Sends the request on the connection and returns once the final answer's
// headers are in; the body goes on being sent after that.
boost::asio::awaitable<Result<std::unique_ptr<ClientResponse>>> roundTripH1(
    Context ctx, ClientRequest& req, std::shared_ptr<clientConnection> conn, const TransportOptions& options);

// Reading and writing the raw stream of an upgraded connection.
// Completes once a read would find bytes (or the end), holding no buffer.
boost::asio::awaitable<void> waitReadable(clientConnection& conn);
// As waitReadable, for bytes from the stream itself, whatever the
// connection's buffer holds.
boost::asio::awaitable<void> waitStreamReadable(clientConnection& conn);
boost::asio::awaitable<Result<std::size_t>> readSome(clientConnection& conn, boost::asio::mutable_buffer buffer);
boost::asio::awaitable<Error> writeAll(clientConnection& conn, boost::asio::const_buffer data);
// Ends the sending direction (TCP half-close, or a TLS close_notify).
boost::asio::awaitable<void> closeWrite(clientConnection& conn);
void closeConnection(clientConnection& conn);

}  // namespace lib::http
