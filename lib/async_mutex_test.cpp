#include "lib/async_mutex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Holds the mutex across a timer wait and records whether anyone else was
// inside at the same time.
asio::awaitable<void> critical(lib::AsyncMutex& mu, std::atomic<int>& inside, std::atomic<int>& overlaps,
                               std::vector<int>& order, int id) {
    auto guard = co_await mu.lock();
    if (inside.fetch_add(1) != 0) overlaps++;
    order.push_back(id);
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    co_await timer.async_wait(asio::use_awaitable);
    inside.fetch_sub(1);
}

TEST(AsyncMutex, ServesWaitersOneAtATimeInArrivalOrder) {
    asio::io_context io;
    lib::AsyncMutex mu;
    std::atomic<int> inside = 0, overlaps = 0;
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) asio::co_spawn(io, critical(mu, inside, overlaps, order, i), asio::detached);
    io.run();
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, HoldsAcrossThreadsWithoutBlockingThem) {
    asio::io_context io;
    lib::AsyncMutex mu;
    std::atomic<int> inside = 0, overlaps = 0;
    std::vector<int> order;
    // Each coroutine on a strand of its own, so they really run on both threads.
    for (int i = 0; i < 40; ++i)
        asio::co_spawn(asio::make_strand(io), critical(mu, inside, overlaps, order, i), asio::detached);
    std::thread other([&io] { io.run(); });
    io.run();
    other.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(order.size(), 40u);
}

// A waiter whose wait is cancelled leaves the queue at once: the next
// waiter gets the mutex straight from the holder, and the cancelled one never
// holds it. Events, not timer races, decide the order: the holder lets go
// when the impatient waiter has given up (or after a long while, which only
// a waiter that cannot leave the queue would see).
asio::awaitable<void> waitOrGiveUp(lib::AsyncMutex& mu, std::chrono::milliseconds patience, std::vector<std::string>& log,
                                   std::string name, std::function<void()> onGiveUp) {
    asio::steady_timer giveUp(co_await asio::this_coro::executor, patience);
    auto result = co_await (mu.lock() || giveUp.async_wait(asio::use_awaitable));
    log.push_back(name + (result.index() == 0 ? " locked" : " gave up"));
    if (result.index() != 0) onGiveUp();
}

TEST(AsyncMutex, ACancelledWaitLeavesTheQueue) {
    struct waitCase {
        const char* what;
        std::chrono::milliseconds holdFor;
        std::chrono::milliseconds patience;
        std::vector<std::string> want;
    };
    std::vector<waitCase> cases = {
        {"gives up before the release", 10s, 5ms, {"impatient gave up", "holder released", "patient locked"}},
        {"locks before giving up", 5ms, 10s, {"holder released", "impatient locked", "patient locked"}},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        lib::AsyncMutex mu;
        std::vector<std::string> log;
        asio::steady_timer hold(io, c.holdFor);
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto guard = co_await mu.lock();
            co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
            log.push_back("holder released");
        }, asio::detached);
        asio::co_spawn(io, waitOrGiveUp(mu, c.patience, log, "impatient", [&] { hold.cancel(); }), asio::detached);
        asio::co_spawn(io, waitOrGiveUp(mu, 10s, log, "patient", [] {}), asio::detached);
        io.run();
        EXPECT_EQ(log, c.want) << c.what;
        EXPECT_TRUE(mu.tryLock()) << c.what << ": the mutex is free again";
    }
}

TEST(AsyncMutex, CancellationRacingTheReleaseNeverLeaksTheMutex) {
    asio::io_context io;
    lib::AsyncMutex mu;
    // Holders release after 0..2 ms while waiters give up after 0..2 ms, on
    // two threads: every ordering of release and cancellation occurs.
    for (int i = 0; i < 300; ++i) {
        asio::co_spawn(asio::make_strand(io), [&mu, i]() -> asio::awaitable<void> {
            auto guard = co_await mu.lock();
            asio::steady_timer hold(co_await asio::this_coro::executor, std::chrono::microseconds(i % 3 * 500));
            co_await hold.async_wait(asio::use_awaitable);
        }, asio::detached);
    }
    std::mutex logMu;
    std::vector<std::string> waits;
    for (int i = 0; i < 300; ++i) {
        asio::co_spawn(asio::make_strand(io), [&, i]() -> asio::awaitable<void> {
            asio::steady_timer giveUp(co_await asio::this_coro::executor, std::chrono::microseconds(i % 5 * 500));
            auto result = co_await (mu.lock() || giveUp.async_wait(asio::use_awaitable));
            std::lock_guard l(logMu);
            waits.push_back(result.index() == 0 ? "locked" : "gave up");
        }, asio::detached);
    }
    std::thread other([&io] { io.run(); });
    io.run();
    other.join();
    EXPECT_EQ(waits.size(), 300u);
    EXPECT_TRUE(mu.tryLock()) << "every holder and every cancelled waiter let go";
}

TEST(AsyncMutex, RoomForSeveralHoldersLetsThatManyInAtOnceAndNoMore) {
    asio::io_context io;
    lib::AsyncMutex mu(3);
    int inside = 0, peak = 0, done = 0;
    for (int i = 0; i < 10; ++i) {
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto guard = co_await mu.lock();
            peak = std::max(peak, ++inside);
            asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
            co_await timer.async_wait(asio::use_awaitable);
            --inside;
            ++done;
        }, asio::detached);
    }
    io.run();
    EXPECT_EQ(peak, 3);
    EXPECT_EQ(done, 10);
    // Every place is free again, and only three exist.
    auto a = mu.tryLock(), b = mu.tryLock(), c = mu.tryLock();
    EXPECT_TRUE(a && b && c);
    EXPECT_FALSE(mu.tryLock());
}

TEST(AsyncMutex, TryLockSucceedsOnlyWhenFree) {
    asio::io_context io;
    lib::AsyncMutex mu;
    {
        auto guard = mu.tryLock();
        ASSERT_TRUE(guard);
        EXPECT_FALSE(mu.tryLock());
    }
    auto again = mu.tryLock();
    EXPECT_TRUE(again);
    again->release();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto held = co_await mu.lock();
        EXPECT_FALSE(mu.tryLock());
    }, asio::detached);
    io.run();
    EXPECT_TRUE(mu.tryLock());
}

}  // namespace
