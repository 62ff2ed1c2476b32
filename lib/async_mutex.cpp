#include "lib/async_mutex.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lib {
namespace asio = boost::asio;

namespace {

// Resumes a waiter on its own executor, never inside the caller's stack.
template <class Handler>
void resume(const asio::any_io_executor& executor, Handler handler) {
    asio::post(executor, [h = std::move(handler)]() mutable { std::move(h)(); });
}

}  // namespace

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    {
        std::lock_guard l(mu_);
        if (!locked_) {
            locked_ = true;
            co_return Guard(this);
        }
    }
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
            asio::any_io_executor executor = asio::get_associated_executor(handler);
            std::unique_lock l(mu_);
            if (locked_) {
                waiters_.push_back({std::move(executor), std::move(handler)});
                return;
            }
            locked_ = true;
            l.unlock();
            resume(executor, std::move(handler));
        },
        asio::use_awaitable);
    co_return Guard(this);
}

void AsyncMutex::unlock() {
    std::unique_lock l(mu_);
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    // Ownership passes straight to the first waiter: locked_ stays set.
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    l.unlock();
    resume(next.executor, std::move(next.handler));
}

}  // namespace lib
