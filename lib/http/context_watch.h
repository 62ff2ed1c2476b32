// Ends a connection's pending I/O when a context ends: the watch closes the
// socket, which makes every operation on it fail at once, whatever layer
// (TLS, HTTP parser) sits on top.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

#include "lib/context.h"

namespace lib::http {

class contextWatch {
public:
    contextWatch() = default;
    contextWatch(const contextWatch&) = delete;
    contextWatch& operator=(const contextWatch&) = delete;
    ~contextWatch() { stop(); }

    // Runs `onEnd` on the socket's executor once ctx ends, unless stopped
    // first. Must be started and stopped on that executor.
    void start(const boost::asio::any_io_executor& executor, Context ctx, std::function<void()> onEnd);
    void stop();

private:
    struct state;
    std::shared_ptr<state> state_;
};

}  // namespace lib::http
