#include "lib/async_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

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

// Records, for each holder, which holders were inside when it entered.
struct lockLog {
    std::atomic<int> readersInside = 0;
    std::atomic<int> writersInside = 0;
    std::atomic<int> readerOverlaps = 0;  // two readers inside at once
    std::atomic<int> violations = 0;      // a writer beside anyone else
    std::mutex orderMu;                   // readers inside together record at once
    std::vector<std::string> order;
};

asio::awaitable<void> holdFor(lib::AsyncMutex& mu, lockLog& log, std::string name, bool shared,
                              std::chrono::milliseconds hold) {
    lib::AsyncMutex::Guard guard;
    if (shared) guard = co_await mu.lockShared();
    else guard = co_await mu.lock();
    if (shared) {
        if (log.writersInside > 0) log.violations++;
        if (log.readersInside.fetch_add(1) > 0) log.readerOverlaps++;
    } else {
        if (log.writersInside.fetch_add(1) > 0 || log.readersInside > 0) log.violations++;
    }
    {
        std::lock_guard recording(log.orderMu);
        log.order.push_back(name);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, hold);
    co_await timer.async_wait(asio::use_awaitable);
    (shared ? log.readersInside : log.writersInside).fetch_sub(1);
}

TEST(AsyncMutex, ReadersShareAndWritersExcludeEveryone) {
    asio::io_context io;
    lib::AsyncMutex mu;
    lockLog log;
    for (int i = 0; i < 30; ++i) {
        bool shared = i % 3 != 0;
        asio::co_spawn(asio::make_strand(io), holdFor(mu, log, std::to_string(i), shared, 1ms), asio::detached);
    }
    std::thread other([&io] { io.run(); });
    io.run();
    other.join();
    EXPECT_EQ(log.violations, 0);
    EXPECT_GT(log.readerOverlaps, 0);
    EXPECT_EQ(log.order.size(), 30u);
}

TEST(AsyncMutex, ReadersArrivingAfterAWaitingWriterWaitForIt) {
    asio::io_context io;
    lib::AsyncMutex mu;
    lockLog log;
    // r1 holds; w waits for r1; r2 arrives later and must not overtake w.
    asio::co_spawn(io, holdFor(mu, log, "r1", true, 20ms), asio::detached);
    asio::co_spawn(io, holdFor(mu, log, "w", false, 1ms), asio::detached);
    asio::co_spawn(io, holdFor(mu, log, "r2", true, 1ms), asio::detached);
    io.run();
    EXPECT_EQ(log.order, (std::vector<std::string>{"r1", "w", "r2"}));
    EXPECT_EQ(log.violations, 0);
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
        auto shared = co_await mu.lockShared();
        EXPECT_FALSE(mu.tryLock());
    }, asio::detached);
    io.run();
    EXPECT_TRUE(mu.tryLock());
}

}  // namespace
