#include "lib/io_pool.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>

namespace lib {

IOPool::IOPool(unsigned threads) {
    for (unsigned i = 0; i < std::max(1u, threads); ++i) {
        auto& l = *loops_.emplace_back(std::make_unique<loop>());
        // A loop makes its reactor (an epoll, an eventfd and a timerfd, kept
        // for the loop's life) when first handed a timer or a socket. Made
        // here, before anything is served, the process holds from its start
        // every descriptor it keeps at rest, however many loops it has.
        boost::asio::steady_timer makesTheReactor(l.context);
        l.thread = std::thread([&l] { l.context.run(); });
    }
}

IOPool::~IOPool() {
    // All loops are told to stop before the first join, so they wind down together.
    for (auto& l : loops_) l->context.stop();
    for (auto& l : loops_) l->thread.join();
}

boost::asio::any_io_executor IOPool::next() {
    return loops_[turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->context.get_executor();
}

}  // namespace lib
