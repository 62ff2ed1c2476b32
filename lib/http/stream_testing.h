// Helpers for tests of what reads a non-blocking stream through a stream of
// the test's own, which never has to wait for bytes from a peer.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <utility>

namespace lib::http::testing {

// A wait for the stream to turn readable that completes, through `io`, at
// once and with no error.
template <class Token>
auto readableAtOnce(boost::asio::io_context& io, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [&io](auto handler) {
            boost::asio::post(io, [handler = std::move(handler)]() mutable { handler(boost::system::error_code{}); });
        },
        token);
}

}  // namespace lib::http::testing
