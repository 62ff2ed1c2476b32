/*
 * Closes a socket once its deadline passes, using a single timer: set records the deadline, and
 * fired compares it with the clock, then closes the socket or arms the timer again.
 */
#include "lib/http/server/connection_deadline.h"

#include <algorithm>

namespace lib::http {

connectionDeadline::connectionDeadline(boost::asio::ip::tcp::socket& socket, clock::duration recheck)
    : socket_(socket), timer_(socket.get_executor()), recheck_(recheck) {}

void connectionDeadline::start(std::shared_ptr<void> owner) { owner_ = std::move(owner); }

void connectionDeadline::set(clock::time_point t) {
    deadline_ = t;
    if (!stopped_ && t < armed_) arm(t);
}

void connectionDeadline::clear() { deadline_ = clock::time_point::max(); }

void connectionDeadline::stop() {
    stopped_ = true;
    // If the owner is this object itself, owner_ is a cycle that has to be broken here; the
    // pending wait's own copy keeps the object alive until its handler has run.
    owner_.reset();
    timer_.cancel();
}

void connectionDeadline::arm(clock::time_point at) {
    armed_ = at;
    // Moving the expiry cancels the wait already pending; its handler sees
    // operation_aborted and leaves the new wait alone.
    timer_.expires_at(at);
    timer_.async_wait([this, owner = owner_](const boost::system::error_code& ec) {
        if (!ec) fired();
    });
}

void connectionDeadline::fired() {
    armed_ = clock::time_point::max();
    if (stopped_) return;
    auto now = clock::now();
    if (deadline_ <= now) {
        boost::system::error_code ignored;
        socket_.close(ignored);
        stopped_ = true;
        return;
    }
    // With the deadline 100 ms away and a recheck of 30 ms, the next wake is in 30 ms. A cleared
    // deadline is the maximum time, so recheck decides.
    arm(std::min(deadline_, now + recheck_));
}

}  // namespace lib::http
