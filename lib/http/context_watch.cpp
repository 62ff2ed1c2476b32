#include "lib/http/context_watch.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace lib::http {

void contextWatch::start(const boost::asio::any_io_executor& executor, Context ctx, std::function<void()> onEnd) {
    stop();
    signal_ = std::make_shared<boost::asio::cancellation_signal>();
    // The coroutine holds the signal so that its slot outlives the wait.
    auto watch = [](Context ctx, std::function<void()> onEnd,
                    std::shared_ptr<boost::asio::cancellation_signal>) -> boost::asio::awaitable<void> {
        co_await ctx.wait();
        if (ctx.done()) onEnd();
    };
    boost::asio::co_spawn(executor, watch(std::move(ctx), std::move(onEnd), signal_),
                          boost::asio::bind_cancellation_slot(signal_->slot(), boost::asio::detached));
}

void contextWatch::stop() {
    if (!signal_) return;
    signal_->emit(boost::asio::cancellation_type::terminal);
    signal_.reset();
}

}  // namespace lib::http
