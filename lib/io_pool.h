// The process's I/O threads, each running an event loop of its own. Work
// handed to one loop stays on its thread: a connection given to a loop is
// served there for its whole life, so its handlers never hop between
// threads and need no strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace lib {

class IOPool {
public:
    // Starts `threads` loops (at least one), each on a thread of its own and
    // each with its reactor already made.
    explicit IOPool(unsigned threads);
    // Stops every loop and joins its thread; work still queued is dropped.
    ~IOPool();
    IOPool(const IOPool&) = delete;
    IOPool& operator=(const IOPool&) = delete;

    // The loops in turn, so that connections spread evenly over them.
    boost::asio::any_io_executor next();
    std::size_t size() const { return loops_.size(); }

private:
    struct loop {
        boost::asio::io_context context{1};
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning{context.get_executor()};
        std::thread thread;
    };
    std::vector<std::unique_ptr<loop>> loops_;
    std::atomic<std::size_t> turn_{0};
};

}  // namespace lib
