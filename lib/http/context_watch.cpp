#include "lib/http/context_watch.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace lib::http {

// Plain callbacks, not a spawned coroutine: `onEnd` may stop the watch from
// inside itself, and a coroutine stopped while it finishes would have no one
// to take the resulting cancellation.
struct contextWatch::state {
    explicit state(const boost::asio::any_io_executor& executor) : timer(executor) {}
    boost::asio::steady_timer timer;
    Context ctx;
    std::uint64_t token = 0;
    std::function<void()> onEnd;
    // Set by stop(): the watched object may be gone, so onEnd must not run.
    bool stopped = false;

    // On the executor.
    void end() {
        if (stopped) return;
        stopped = true;
        timer.cancel();
        std::exchange(onEnd, nullptr)();
    }
};

void contextWatch::start(const boost::asio::any_io_executor& executor, Context ctx, std::function<void()> onEnd) {
    stop();
    auto s = state_ = std::make_shared<state>(executor);
    s->ctx = ctx;
    s->onEnd = std::move(onEnd);
    if (auto deadline = ctx.deadline()) {
        s->timer.expires_at(*deadline);
        s->timer.async_wait([s](const boost::system::error_code& ec) {
            if (!ec) s->end();
        });
    }
    // Cancellation may come from any thread, and at once when ctx has
    // already ended: the end always runs later, on the executor.
    s->token = ctx.onCancel([s, executor] { boost::asio::post(executor, [s] { s->end(); }); });
}

void contextWatch::stop() {
    if (!state_) return;
    auto s = std::exchange(state_, nullptr);
    s->stopped = true;
    s->onEnd = nullptr;
    s->timer.cancel();
    s->ctx.removeCallback(s->token);
}

}  // namespace lib::http
