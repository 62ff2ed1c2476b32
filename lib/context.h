// Cancellation and deadlines for work that spans several awaits: a request
// ends its work when the client goes away or its time is up. A Context is a
// cheap handle; copies share one state, children end with their parent.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "lib/error.h"

namespace lib {

class Context {
public:
    using clock = std::chrono::steady_clock;

    // A context that never ends.
    Context();

    // A child that also ends at the given instant (or earlier with its parent).
    Context withDeadline(clock::time_point deadline) const;
    Context withTimeout(clock::duration timeout) const;
    // A child that ends when cancel() is called on it (or with its parent).
    Context withCancel() const;

    // Ends this context and every child with "context canceled".
    void cancel() const;

    bool done() const;
    // nullptr while running; "context canceled" or "context deadline exceeded" once ended.
    Error err() const;
    std::optional<clock::time_point> deadline() const;

    // Completes once the context has ended. Cancelling the awaiting
    // operation (for example the losing side of `a || b`) stops the wait.
    boost::asio::awaitable<void> wait() const;

    // Runs `callback` once when the context is cancelled (not when its deadline
    // passes; wait() covers that). Returns a token for removeCallback.
    std::uint64_t onCancel(std::function<void()> callback) const;
    void removeCallback(std::uint64_t token) const;

    static const Error& canceledError();
    static const Error& deadlineExceededError();

private:
    struct state;
    explicit Context(std::shared_ptr<state> s) : state_(std::move(s)) {}
    Context child(std::optional<clock::time_point> deadline) const;

    std::shared_ptr<state> state_;
};

// Whether err is, or wraps, the error of a context whose deadline passed.
bool isDeadlineExceeded(const Error& err);

}  // namespace lib
