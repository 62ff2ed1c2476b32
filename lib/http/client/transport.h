// HTTP client transport to one target, over plain TCP or TLS, with the
// connection opened by a caller-supplied dialler. Over TLS the target may
// pick HTTP/2; otherwise it is spoken to in HTTP/1.1. A transport keeps no
// idle connections: each response owns its connection and closes it when it
// is dropped or when the transport is closed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <variant>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/http/client/exchange.h"

namespace lib::http {

class tlsStream;

class Transport {
public:
    explicit Transport(TransportOptions options) : options_(std::move(options)) {}

    // Sends the request and returns once the answer's headers are in. The
    // context bounds everything, the body of the answer included. A request
    // that names no "Accept-Encoding" or "Range" and is not "HEAD" is sent
    // with "Accept-Encoding: gzip" added to its header, and a gzip-encoded
    // answer to it comes back decoded, without "Content-Encoding" and
    // "Content-Length" and with its length unknown. A request
    // body goes on being sent after this returns, until it ends or close()
    // stops it: whatever its source reads from must outlive close().
    boost::asio::awaitable<Result<std::unique_ptr<ClientResponse>>> roundTrip(Context ctx, ClientRequest& req);

    // Closes every connection this transport opened and waits until nothing
    // of theirs is still running, request bodies included.
    boost::asio::awaitable<void> close();

private:
    // Opens a connection for the request and sends it in the protocol the
    // target agrees to.
    boost::asio::awaitable<Result<std::unique_ptr<ClientResponse>>> send(Context ctx, ClientRequest& req);
    // The connection as the request's scheme wants it: TLS for "https".
    boost::asio::awaitable<Result<std::variant<boost::asio::ip::tcp::socket, std::unique_ptr<tlsStream>>>> secure(
        Context ctx, const ClientRequest& req, boost::asio::ip::tcp::socket socket);

    TransportOptions options_;
    std::vector<std::weak_ptr<openConnection>> connections_;
};

}  // namespace lib::http
