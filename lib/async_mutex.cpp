#include "lib/async_mutex.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace lib {
namespace asio = boost::asio;

namespace {

// Resumes a waiter on its own executor, never inside the caller's stack.
template <class Handler>
void resume(const asio::any_io_executor& executor, Handler handler) {
    asio::post(executor, [h = std::move(handler)]() mutable { std::move(h)(); });
}

}  // namespace

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() { return acquire(false); }

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lockShared() { return acquire(true); }

std::optional<AsyncMutex::Guard> AsyncMutex::tryLock() {
    std::lock_guard l(mu_);
    if (!grantNowLocked(false)) return std::nullopt;
    return Guard(this, false);
}

bool AsyncMutex::grantNowLocked(bool shared) {
    if (writer_ || !waiters_.empty()) return false;
    if (shared) {
        ++readers_;
        return true;
    }
    if (readers_ > 0) return false;
    writer_ = true;
    return true;
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::acquire(bool shared) {
    {
        std::lock_guard l(mu_);
        if (grantNowLocked(shared)) co_return Guard(this, shared);
    }
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, shared](auto handler) {
            asio::any_io_executor executor = asio::get_associated_executor(handler);
            std::unique_lock l(mu_);
            if (!grantNowLocked(shared)) {
                waiters_.push_back({shared, std::move(executor), std::move(handler)});
                return;
            }
            l.unlock();
            resume(executor, std::move(handler));
        },
        asio::use_awaitable);
    co_return Guard(this, shared);
}

void AsyncMutex::unlock(bool shared) {
    std::vector<waiter> granted;
    {
        std::lock_guard l(mu_);
        if (shared) --readers_;
        else writer_ = false;
        if (readers_ > 0 || waiters_.empty()) return;
        // Ownership passes straight to the first waiter, or to the run of
        // readers at the front of the queue.
        if (!waiters_.front().shared) {
            writer_ = true;
            granted.push_back(std::move(waiters_.front()));
            waiters_.pop_front();
        } else {
            while (!waiters_.empty() && waiters_.front().shared) {
                ++readers_;
                granted.push_back(std::move(waiters_.front()));
                waiters_.pop_front();
            }
        }
    }
    for (auto& next : granted) resume(next.executor, std::move(next.handler));
}

}  // namespace lib
