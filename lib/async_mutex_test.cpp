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

}  // namespace
