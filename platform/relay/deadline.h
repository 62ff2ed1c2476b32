// The deadline of one direction of a datagram endpoint, the running of an
// operation under it, and the endpoint that keeps one for each direction.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>

#include "lib/error.h"
#include "platform/relay/netstack.h"
#include "platform/relay/stream.h"

namespace relay {

// Setting it wakes an operation already waiting, which then fails if the
// new deadline has passed.
class deadline {
public:
    using clock = std::chrono::steady_clock;
    explicit deadline(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}
    void set(std::optional<clock::time_point> t);
    // Completes once the deadline has passed; ends early when cancelled.
    boost::asio::awaitable<void> passed();

private:
    std::optional<clock::time_point> at_;
    boost::asio::steady_timer timer_;
};

// Runs one operation of a direction until it completes or its deadline
// passes ("i/o timeout").
template <class T>
boost::asio::awaitable<lib::Result<T>> underDeadline(deadline& limit, boost::asio::awaitable<lib::Result<T>> op) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto outcome = co_await (std::move(op) || limit.passed());
    if (outcome.index() == 1) co_return lib::fail(timeoutError());
    co_return std::move(std::get<0>(outcome));
}

// A datagram endpoint whose reads and writes each have a deadline of their
// own; it runs its operations under them with underDeadline.
class timedPacketConn : public PacketConn {
public:
    void SetDeadline(std::optional<clock::time_point> t) final;
    void SetReadDeadline(std::optional<clock::time_point> t) final { readDeadline.set(t); }
    void SetWriteDeadline(std::optional<clock::time_point> t) final { writeDeadline.set(t); }

protected:
    explicit timedPacketConn(const boost::asio::any_io_executor& executor)
        : readDeadline(executor), writeDeadline(executor) {}

    deadline readDeadline;
    deadline writeDeadline;
};

}  // namespace relay
