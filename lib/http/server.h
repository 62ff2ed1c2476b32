// HTTP/1.1 server: persistent connections, each served by one coroutine on a
// strand of its own. No time limits apply to reading or writing: a client may
// take as long as it likes, as the platform's ingress expects.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <string>

#include "lib/error.h"
#include "lib/http/handler.h"

namespace lib::http {

class Server {
public:
    explicit Server(Handler handler) : handler_(std::move(handler)) {}

    // Binds `address` ("host:port"; an empty host means every local
    // address), then accepts connections until accepting fails for good.
    // Returns the error that ended serving, such as
    // "listen tcp :8080: bind: address already in use".
    boost::asio::awaitable<Error> listenAndServe(std::string address);

private:
    boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket);

    Handler handler_;
};

}  // namespace lib::http
