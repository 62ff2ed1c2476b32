// Whether a request body goes out when its request asks "Expect:
// 100-continue": the body waits until the target invites it with "100
// Continue", or until a short wait runs out (a target may never send the
// invitation); it is not sent at all when a final answer comes first.
// HTTP/1.1 and HTTP/2 requests hold their bodies back alike.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "lib/http/event.h"

namespace lib::http {

class continueGate {
public:
    explicit continueGate(const boost::asio::any_io_executor& executor) : changed_(executor) {}

    // The body waits for the target's invitation.
    void hold() { state_ = state::waiting; }
    // "100 Continue" came: a waiting body goes now.
    void open() { settle(state::open); }
    // A final answer came first, or the connection ended: a waiting body is
    // not sent.
    void drop() { settle(state::dropped); }
    bool waiting() const { return state_ == state::waiting; }

    // Completes once the body may go (true) or is not to be sent (false);
    // a body still waiting after `limit` goes anyway.
    boost::asio::awaitable<bool> pass(std::chrono::steady_clock::duration limit);

private:
    enum class state { open, waiting, dropped };

    void settle(state to) {
        if (state_ != state::waiting) return;
        state_ = to;
        changed_.notify();
    }

    state state_ = state::open;
    event changed_;
};

}  // namespace lib::http
