#include "lib/http/context_watch.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace lib::http {

struct contextWatch::state {
    boost::asio::cancellation_signal signal;
    // Set by stop(): the watched object may be gone, so onEnd must not run,
    // even when the context ends before the cancelled wait has unwound.
    bool stopped = false;
};

void contextWatch::start(const boost::asio::any_io_executor& executor, Context ctx, std::function<void()> onEnd) {
    stop();
    state_ = std::make_shared<state>();
    auto watch = [](Context ctx, std::function<void()> onEnd, std::shared_ptr<state> s) -> boost::asio::awaitable<void> {
        co_await ctx.wait();
        if (!s->stopped && ctx.done()) onEnd();
    };
    boost::asio::co_spawn(executor, watch(std::move(ctx), std::move(onEnd), state_),
                          boost::asio::bind_cancellation_slot(state_->signal.slot(), boost::asio::detached));
}

void contextWatch::stop() {
    if (!state_) return;
    state_->stopped = true;
    state_->signal.emit(boost::asio::cancellation_type::terminal);
    state_.reset();
}

}  // namespace lib::http
