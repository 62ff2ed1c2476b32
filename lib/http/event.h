// A one-shot signal between coroutines of one strand: once notified, every
// wait completes at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/http/io.h"

namespace lib::http {

class event {
public:
    explicit event(const boost::asio::any_io_executor& executor)
        : timer_(executor, boost::asio::steady_timer::time_point::max()) {}

    void notify() {
        set_ = true;
        timer_.cancel();
    }
    bool isSet() const { return set_; }
    // Ready for another notification; no wait may be pending.
    void reset() { set_ = false; }

    // Completes when notified, or early when the awaiting operation is cancelled.
    boost::asio::awaitable<void> wait() {
        if (!set_) co_await timer_.async_wait(useTuple);
    }

private:
    boost::asio::steady_timer timer_;
    bool set_ = false;
};

}  // namespace lib::http
