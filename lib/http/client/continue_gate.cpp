/*
 * Parks a request body until the gate is settled or the limit runs out, whichever comes first, and
 * reports whether the body may go.
 */
#include "lib/http/client/continue_gate.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "lib/http/io.h"

namespace lib::http {

boost::asio::awaitable<bool> continueGate::pass(std::chrono::steady_clock::duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (state_ == state::waiting) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
        co_await (changed_.wait() || timer.async_wait(useTuple));
        // Opens only a gate that nobody settled; one that was dropped meanwhile stays dropped.
        if (state_ == state::waiting) state_ = state::open;
    }
    co_return state_ == state::open;
}

}  // namespace lib::http
