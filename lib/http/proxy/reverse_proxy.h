// Forwards one incoming request to a target and streams the answer back.
//
// The outgoing request is a copy of the incoming one without its
// connection-specific headers and without any forwarding headers; the caller's
// rewrite step points it at the target. The answer is passed on unchanged
// (status, headers, body, trailers, informational answers); a protocol
// switch (101) hands the client connection over to the target for good.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/http/client/transport.h"
#include "lib/http/server/request.h"
#include "lib/http/server/response_writer.h"

namespace lib::http {

struct switchedConnection;

struct ReverseProxy {
    // Points the outgoing request at the target (scheme, address, headers).
    std::function<void(ClientRequest& out, const Request& in)> rewrite;
    // How the target is reached. Each serve opens its own connections and
    // has closed them, and stopped copying the request body, when it returns.
    TransportOptions transport;
    // Answers the client when the target could not be reached or answered
    // unusably; nothing has been sent to the client yet.
    std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&, Error)> errorHandler;

    boost::asio::awaitable<void> serve(ResponseWriter& w, Request& req, Context ctx) const;

private:
    // Forwards the request and its answer; after a protocol switch, hands
    // back both connections instead, for the tunnel between them.
    boost::asio::awaitable<std::unique_ptr<switchedConnection>> exchange(Transport& transport, ResponseWriter& w,
                                                                         Request& req, Context ctx) const;
};

}  // namespace lib::http
