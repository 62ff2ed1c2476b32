// A mutex for coroutines that hold a lock across I/O: waiting for it suspends
// the coroutine instead of blocking its thread, so an I/O thread is never
// stuck behind a lock whose holder is waiting for that same thread.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <mutex>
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

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Completes once this coroutine owns the mutex. Waiters are served in the
    // order they arrived; the guard may be released on any thread.
    boost::asio::awaitable<Guard> lock();

private:
    void unlock();

    std::mutex mu_;
    bool locked_ = false;
    struct waiter {
        boost::asio::any_io_executor executor;
        boost::asio::any_completion_handler<void()> handler;
    };
    std::deque<waiter> waiters_;
};

}  // namespace lib
