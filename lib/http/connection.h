// State of one accepted connection, shared by the request and the response
// writer of the exchange that is running on it. Internal to lib/http.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <optional>

namespace lib::http::detail {

struct connection {
    explicit connection(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}

    boost::asio::ip::tcp::socket socket;
    boost::beast::flat_buffer buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser;
    // The client waits for "100 Continue" before it sends the body.
    bool expectContinue = false;
    bool continueSent = false;
    // The socket was handed to a handler; the server no longer touches it.
    bool hijacked = false;
};

}  // namespace lib::http::detail
