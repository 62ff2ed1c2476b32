// A mutex for coroutines that hold a lock across I/O: waiting for it
// suspends the coroutine instead of blocking its thread, so an I/O thread is
// never stuck behind a lock whose holder is waiting for that same thread, and
// other requests on that thread keep being served. Made with room for more
// than one holder, it bounds how many coroutines do something at once.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

namespace lib {

class AsyncMutex {
public:
    // Ownership of the mutex; releasing it (or destroying the guard) unlocks.
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (auto* owner = std::exchange(owner_, nullptr)) owner->unlock();
        }

    private:
        AsyncMutex* owner_ = nullptr;
    };

    // Up to `holders` coroutines (at least one) may own it at the same time.
    explicit AsyncMutex(std::size_t holders = 1) : free_(holders == 0 ? 1 : holders) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Completes once this coroutine owns the mutex (one of its places). Waiters are served in the
    // order they arrived. Cancelling the wait (for example the losing side of
    // `mu.lock() || ctx.wait()`) takes the waiter out of the queue, so a
    // request that has gone away holds no place in it; the wait then throws
    // operation_aborted.
    boost::asio::awaitable<Guard> lock();
    // Ownership when nobody holds or awaits the mutex, else nothing: for code
    // that runs before any coroutine can compete for it.
    std::optional<Guard> tryLock();

    // Guards may be released on any thread; the next waiter resumes on its
    // own executor.

private:
    // Takes the mutex when the caller may go ahead now; mu_ is held.
    bool grantNowLocked();
    void unlock();
    void cancelWait(std::uint64_t ticket);

    std::mutex mu_;
    std::size_t free_;
    std::uint64_t nextTicket_ = 0;
    struct waiter {
        std::uint64_t ticket;
        boost::asio::any_io_executor executor;
        boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
    };
    // A list, so that waiters are only ever spliced, never assigned: Asio
    // 1.81's any_completion_handler recurses without end on move assignment.
    std::list<waiter> waiters_;
};

}  // namespace lib
