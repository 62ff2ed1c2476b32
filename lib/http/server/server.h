// HTTP/1.1 server: persistent connections, each served by one coroutine on
// the executor it was given when accepted. A request's header must arrive within a time limit,
// and a kept-alive connection may stay silent only for a while; bodies,
// replies and switched protocols take as long as both ends like.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lib/error.h"
#include "lib/http/server/handler.h"

namespace lib::http {

namespace detail {
struct connection;
}

// How long a connection may keep the server waiting for a request. A client
// that never speaks, or sends half a header, would otherwise hold its
// descriptor for good.
struct ConnectionLimits {
    // From when the server waits for a request (on a kept-alive connection:
    // from the request's first byte) until its whole header is in.
    std::chrono::steady_clock::duration headerRead = std::chrono::seconds(60);
    // Silence on a kept-alive connection between two requests.
    std::chrono::steady_clock::duration idle = std::chrono::seconds(120);
};

// Picks the executor that serves a new connection for its whole life. It
// must run the connection's handlers one at a time: a loop with a single
// thread, or a strand.
using ConnectionExecutor = std::function<boost::asio::any_io_executor()>;

class Server {
public:
    // Without `connectionExecutor`, each connection gets a strand of the
    // executor that accepts.
    explicit Server(Handler handler, ConnectionLimits limits = {}, ConnectionExecutor connectionExecutor = {})
        : handler_(std::move(handler)), limits_(limits), connectionExecutor_(std::move(connectionExecutor)) {}

    // Binds `address` ("host:port"; an empty host means every local
    // address), then accepts connections until accepting fails for good.
    // Returns the error that ended serving, such as
    // "listen tcp :8080: bind: address already in use".
    boost::asio::awaitable<Error> listenAndServe(std::string address);

private:
    // Starts serving an accepted connection; returns at once.
    void serveConnection(boost::asio::ip::tcp::socket socket);
    boost::asio::awaitable<void> serveRequests(std::shared_ptr<detail::connection> conn, std::string remote);

    Handler handler_;
    ConnectionLimits limits_;
    ConnectionExecutor connectionExecutor_;
};

}  // namespace lib::http
