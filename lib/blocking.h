// Work that blocks its thread (file writes, fsync) runs here, on a worker
// thread of its own, while the awaiting coroutine is suspended: an I/O
// thread never waits for the disk.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace lib {

// The one worker. Blocking work is rare and short, and the callers that use
// it are serialised by a lock anyway, so a single thread suffices.
boost::asio::thread_pool& blockingPool();

// Runs `work` on the worker and resumes the caller on its own executor with
// the result (or the exception `work` threw).
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> runBlocking(Work work) {
    using result = std::invoke_result_t<Work&>;
    co_return co_await boost::asio::co_spawn(
        blockingPool(), [work = std::move(work)]() mutable -> boost::asio::awaitable<result> { co_return work(); },
        boost::asio::use_awaitable);
}

}  // namespace lib
