/*
 * Implements contexts as handles on a mutex-guarded shared state. Cancelling sets a flag and runs
 * the registered callbacks; a child registers one with its parent, so cancellation travels down
 * the tree but not up. Deadlines work differently: a child takes over the earlier one at creation,
 * err() compares it with the clock when asked, and wait() sleeps on a timer, so a passed deadline
 * runs no callbacks.
 */
#include "lib/context.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <vector>

namespace lib {

struct Context::state {
    std::mutex mu;
    bool cancelled = false;
    std::optional<clock::time_point> deadline;
    // Starts at 1, so the 0 that onCancel returns for an already cancelled context matches no
    // entry.
    std::uint64_t nextToken = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    // Keeps the parent's registration alive as long as this child lives.
    std::shared_ptr<state> parent;
    std::uint64_t parentToken = 0;

    ~state() {
        if (parent) Context(parent).removeCallback(parentToken);
    }
};

const Error& Context::canceledError() {
    static const Error err = newError("context canceled");
    return err;
}

const Error& Context::deadlineExceededError() {
    static const Error err = newError("context deadline exceeded");
    return err;
}

bool isDeadlineExceeded(const Error& err) {
    for (auto e = err; e; e = e->cause()) {
        // Compares pointers, not texts: another error worded the same does not match.
        if (e == Context::deadlineExceededError()) return true;
    }
    return false;
}

Context::Context() : state_(std::make_shared<state>()) {}

Context Context::child(std::optional<clock::time_point> deadline) const {
    auto s = std::make_shared<state>();
    auto parentDeadline = this->deadline();
    // The earlier deadline wins: a 10 s timeout under a parent with 5 s left ends after 5 s.
    if (parentDeadline && (!deadline || *parentDeadline < *deadline)) deadline = parentDeadline;
    s->deadline = deadline;
    // A strong pointer here would form a cycle, since the child owns its parent and the parent
    // owns this callback.
    std::weak_ptr<state> weak = s;
    s->parentToken = onCancel([weak] {
        if (auto alive = weak.lock()) Context(alive).cancel();
    });
    s->parent = state_;
    return Context(s);
}

Context Context::withDeadline(clock::time_point deadline) const { return child(deadline); }

Context Context::withTimeout(clock::duration timeout) const { return child(clock::now() + timeout); }

Context Context::withCancel() const { return child(std::nullopt); }

void Context::cancel() const {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    {
        std::lock_guard lock(state_->mu);
        if (state_->cancelled) return;
        state_->cancelled = true;
        callbacks.swap(state_->callbacks);
    }
    // Runs without the lock: a callback may drop the last reference to a child, whose destructor
    // locks this same mutex in removeCallback.
    for (auto& [token, callback] : callbacks) callback();
}

bool Context::done() const { return err() != nullptr; }

Error Context::err() const {
    std::lock_guard lock(state_->mu);
    // Cancellation is checked first, so it is still the reported reason after the deadline has
    // passed too.
    if (state_->cancelled) return canceledError();
    if (state_->deadline && clock::now() >= *state_->deadline) return deadlineExceededError();
    return nullptr;
}

std::optional<Context::clock::time_point> Context::deadline() const {
    std::lock_guard lock(state_->mu);
    return state_->deadline;
}

std::uint64_t Context::onCancel(std::function<void()> callback) const {
    {
        std::lock_guard lock(state_->mu);
        if (!state_->cancelled) {
            auto token = state_->nextToken++;
            state_->callbacks.emplace_back(token, std::move(callback));
            return token;
        }
    }
    callback();
    return 0;
}

void Context::removeCallback(std::uint64_t token) const {
    std::lock_guard lock(state_->mu);
    std::erase_if(state_->callbacks, [token](const auto& entry) { return entry.first == token; });
}

boost::asio::awaitable<void> Context::wait() const {
    auto executor = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<boost::asio::steady_timer>(executor);
    auto limit = deadline();
    if (limit) timer->expires_at(*limit);
    else timer->expires_at(clock::time_point::max());
    // The cancel is posted because a timer must not be used from two threads at once. The callback
    // shares ownership of the timer, as cancel() may already have taken it out of the list when
    // removeCallback runs.
    auto token = onCancel([timer] { boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
    struct unregister {
        const Context& ctx;
        std::uint64_t token;
        ~unregister() { ctx.removeCallback(token); }
    } guard{*this, token};
    // Rechecked after each wake-up, which also covers a context that ended before the wait began.
    while (!done()) {
        boost::system::error_code ec;
        co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        // The awaiting operation itself was cancelled: stop waiting.
        if (ec && !done()) {
            auto state = co_await boost::asio::this_coro::cancellation_state;
            if (state.cancelled() != boost::asio::cancellation_type::none) co_return;
        }
    }
}

}  // namespace lib
