// A reader-writer mutex for coroutines that hold a lock across I/O: waiting
// for it suspends the coroutine instead of blocking its thread, so an I/O
// thread is never stuck behind a lock whose holder is waiting for that same
// thread, and other requests on that thread keep being served.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace lib {

class AsyncMutex {
public:
    // Ownership of the mutex, exclusive or shared; releasing it (or
    // destroying the guard) unlocks.
    class Guard {
    public:
        Guard() = default;
        Guard(AsyncMutex* owner, bool shared) : owner_(owner), shared_(shared) {}
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), shared_(other.shared_) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
                shared_ = other.shared_;
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (auto* owner = std::exchange(owner_, nullptr)) owner->unlock(shared_);
        }

    private:
        AsyncMutex* owner_ = nullptr;
        bool shared_ = false;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Completes once this coroutine owns the mutex exclusively.
    boost::asio::awaitable<Guard> lock();
    // Completes once this coroutine shares the mutex with other readers.
    boost::asio::awaitable<Guard> lockShared();
    // Exclusive ownership when nobody holds or awaits the mutex, else nothing:
    // for code that runs before any coroutine can compete for it.
    std::optional<Guard> tryLock();

    // Waiters are served in the order they arrived: a writer waits for the
    // readers ahead of it, and readers that come after a waiting writer wait
    // for it, so neither side starves. Guards may be released on any thread.

private:
    boost::asio::awaitable<Guard> acquire(bool shared);
    // Takes the mutex when the caller may go ahead now; mu_ is held.
    bool grantNowLocked(bool shared);
    void unlock(bool shared);

    std::mutex mu_;
    int readers_ = 0;
    bool writer_ = false;
    struct waiter {
        bool shared;
        boost::asio::any_io_executor executor;
        boost::asio::any_completion_handler<void()> handler;
    };
    std::deque<waiter> waiters_;
};

}  // namespace lib
