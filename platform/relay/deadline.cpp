/*
 * Lets a deadline be moved while an operation waits under it: set() re-arms the timer, and
 * passed() loops until the current deadline is reached.
 */
#include "platform/relay/deadline.h"

#include <boost/asio/this_coro.hpp>

#include "lib/http/io.h"

namespace relay {
namespace asio = boost::asio;

void deadline::set(std::optional<clock::time_point> t) {
    at_ = t;
    // Wakes a waiting passed(), which looks at the new deadline.
    timer_.expires_at(t.value_or(clock::time_point::max()));
}

asio::awaitable<void> deadline::passed() {
    timer_.expires_at(at_.value_or(clock::time_point::max()));
    for (;;) {
        co_await timer_.async_wait(lib::http::useTuple);
        // Expiry, set() and cancellation all end the wait, so its result is ignored and the stored
        // time and the cancellation state decide.
        if (at_ && clock::now() >= *at_) co_return;
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
}

void timedPacketConn::SetDeadline(std::optional<clock::time_point> t) {
    readDeadline.set(t);
    writeDeadline.set(t);
}

}  // namespace relay
