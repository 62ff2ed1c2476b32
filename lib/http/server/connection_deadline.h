// A limit on how long a connection may keep the server waiting, enforced by
// closing its socket: a read of any depth (a header read is a chain of
// reads) ends at once, which cancelling one step of it cannot promise.
//
// One deadline is set per request, so moving it must cost nothing: the
// timer is left where it is when the deadline moves later, and when it fires
// early it goes back to sleep until the deadline. Only a deadline earlier
// than the timer moves the timer.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace lib::http {

class connectionDeadline {
public:
    using clock = std::chrono::steady_clock;

    // While no deadline is set the timer still wakes every `recheck`, so
    // that a deadline set later, at least `recheck` ahead, never has to move
    // it: pass the shortest limit in use.
    connectionDeadline(boost::asio::ip::tcp::socket& socket, clock::duration recheck);

    // The socket closes at `t` unless the deadline moves first.
    void set(clock::time_point t);
    // No limit, for as long as a handler works.
    void clear();
    // `owner` holds this object; each wait of the timer keeps it alive.
    void start(std::shared_ptr<void> owner);
    // For good: the connection is over, or its socket was handed on.
    void stop();

private:
    void arm(clock::time_point at);
    void fired();

    boost::asio::ip::tcp::socket& socket_;
    boost::asio::steady_timer timer_;
    clock::duration recheck_;
    std::shared_ptr<void> owner_;
    clock::time_point deadline_ = clock::time_point::max();
    clock::time_point armed_ = clock::time_point::max();
    bool stopped_ = false;
};

}  // namespace lib::http
