#include "lib/async_mutex.h"

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lib {
namespace asio = boost::asio;

namespace {

// Resumes a waiter on its own executor, never inside the caller's stack.
template <class Handler>
void resume(const asio::any_io_executor& executor, Handler handler, boost::system::error_code ec) {
    asio::post(executor, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
}

}  // namespace

std::optional<AsyncMutex::Guard> AsyncMutex::tryLock() {
    std::lock_guard l(mu_);
    if (!grantNowLocked()) return std::nullopt;
    return Guard(this);
}

bool AsyncMutex::grantNowLocked() {
    if (free_ == 0 || !waiters_.empty()) return false;
    --free_;
    return true;
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    {
        std::lock_guard l(mu_);
        if (grantNowLocked()) co_return Guard(this);
    }
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        [this](auto handler) {
            asio::any_io_executor executor = asio::get_associated_executor(handler);
            std::unique_lock l(mu_);
            if (grantNowLocked()) {
                l.unlock();
                resume(executor, std::move(handler), {});
                return;
            }
            std::uint64_t ticket = nextTicket_++;
            waiters_.push_back({ticket, std::move(executor), std::move(handler)});
            // Assigned through the stored handler: the type-erased wrapper
            // takes over the slot when it is built, dropping what was there.
            // A ticket that is no longer queued (granted meanwhile) makes
            // the cancellation a no-op.
            auto slot = waiters_.back().handler.get_cancellation_slot();
            if (slot.is_connected()) slot.assign([this, ticket](asio::cancellation_type) { cancelWait(ticket); });
        },
        asio::use_awaitable);
    co_return Guard(this);
}

void AsyncMutex::cancelWait(std::uint64_t ticket) {
    std::list<waiter> cancelled;
    {
        std::lock_guard l(mu_);
        auto it = std::find_if(waiters_.begin(), waiters_.end(), [ticket](const waiter& w) { return w.ticket == ticket; });
        if (it == waiters_.end()) return;
        cancelled.splice(cancelled.end(), waiters_, it);
    }
    resume(cancelled.front().executor, std::move(cancelled.front().handler), asio::error::operation_aborted);
}

void AsyncMutex::unlock() {
    std::list<waiter> next;
    {
        std::lock_guard l(mu_);
        if (waiters_.empty()) {
            ++free_;
            return;
        }
        // The place passes straight to the first waiter.
        next.splice(next.end(), waiters_, waiters_.begin());
    }
    resume(next.front().executor, std::move(next.front().handler), {});
}

}  // namespace lib
