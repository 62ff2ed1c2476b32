#include "platform/rpc/async_call.h"

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace rpc {
namespace asio = boost::asio;

namespace {

// A watch on a channel's state ends at least this often, so that one left
// behind by a cancelled wait lets go of its channel soon.
constexpr auto watchStep = std::chrono::seconds(1);

// The awaiting coroutine, resumed once by whoever comes first: the queue's
// thread or the context's cancellation. Nothing resumes it before it is
// armed, since until then the operation is still being started from the
// coroutine's own frame.
struct waiter {
    std::mutex mu;
    bool armed = false;
    std::optional<completion> result;
    // Posts the outcome to the awaiting coroutine's executor.
    std::function<void(completion)> handler;

    void resume(completion outcome) {
        std::lock_guard lock(mu);
        if (result) return;
        result = outcome;
        if (armed) deliver();
    }
    void arm() {
        std::lock_guard lock(mu);
        armed = true;
        if (result) deliver();
    }

private:
    void deliver() { std::exchange(handler, nullptr)(*result); }
};

// What gRPC holds as the tag of an operation until the queue hands it back.
struct pendingTag {
    std::shared_ptr<void> owner;
    std::shared_ptr<waiter> wait;
};

}  // namespace

grpc::CompletionQueue& completionQueue() {
    static grpc::CompletionQueue* queue = [] {
        auto* q = new grpc::CompletionQueue();  // never destroyed: its thread runs until the process ends
        std::thread([q] {
            void* tag = nullptr;
            bool ok = false;
            while (q->Next(&tag, &ok)) {
                std::unique_ptr<pendingTag> pending(static_cast<pendingTag*>(tag));
                pending->wait->resume({false, ok});
            }
        }).detach();
        return q;
    }();
    return *queue;
}

asio::awaitable<completion> awaitCompletion(lib::Context ctx, std::shared_ptr<void> owner,
                                            std::function<void(void* tag)> start, std::function<void()> cancel) {
    auto wait = std::make_shared<waiter>();
    std::uint64_t token = 0;
    auto result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(completion)>(
        [&](auto handler) {
            auto keep = wait;  // on this thread's stack: the frame may be gone once armed
            keep->handler = [h = std::make_shared<decltype(handler)>(std::move(handler))](completion outcome) {
                auto executor = asio::get_associated_executor(*h);
                asio::post(executor, [h, outcome] { std::move(*h)(outcome); });
            };
            start(new pendingTag{std::move(owner), keep});
            token = ctx.onCancel([keep, cancel] {
                if (cancel) cancel();
                keep->resume({true, false});
            });
            keep->arm();
        },
        asio::use_awaitable);
    ctx.removeCallback(token);
    co_return result;
}

std::chrono::system_clock::time_point systemDeadline(lib::Context::clock::time_point deadline) {
    return std::chrono::system_clock::now() +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline - lib::Context::clock::now());
}

lib::Error endedCall(const lib::Error& ended) {
    auto code = lib::isDeadlineExceeded(ended) ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED;
    return std::make_shared<rpcError>(code, lib::errorText(ended), ended);
}

lib::Error unparsableReply() {
    return std::make_shared<rpcError>(grpc::StatusCode::INTERNAL, "grpc: failed to unmarshal the received message",
                                      nullptr);
}

asio::awaitable<lib::Error> waitUntilReady(lib::Context ctx, std::shared_ptr<grpc::Channel> channel) {
    auto state = channel->GetState(true);
    while (state != GRPC_CHANNEL_READY) {
        if (auto err = ctx.err()) co_return err;
        if (state == GRPC_CHANNEL_SHUTDOWN) co_return lib::newError("grpc: the client connection is closing");
        auto until = lib::Context::clock::now() + watchStep;
        if (auto deadline = ctx.deadline()) until = std::min(until, *deadline);
        // Named, not temporaries of the await (see unaryCall).
        std::shared_ptr<void> owner = channel;
        std::function<void(void*)> watch = [&](void* tag) {
            channel->NotifyOnStateChange(state, systemDeadline(until), &completionQueue(), tag);
        };
        auto done = co_await awaitCompletion(ctx, std::move(owner), std::move(watch));
        if (done.cancelled) co_return ctx.err();
        state = channel->GetState(true);
    }
    co_return nullptr;
}

asio::awaitable<void> awaitConnectAttempt(std::shared_ptr<grpc::Channel> channel, std::chrono::milliseconds limit) {
    lib::Context bounded = lib::Context().withTimeout(limit);
    auto state = channel->GetState(true);
    while (state == GRPC_CHANNEL_IDLE || state == GRPC_CHANNEL_CONNECTING) {
        auto until = bounded.deadline();
        if (!until || bounded.done()) co_return;
        // Named, not temporaries of the await (see unaryCall).
        std::shared_ptr<void> owner = channel;
        std::function<void(void*)> watch = [&](void* tag) {
            channel->NotifyOnStateChange(state, systemDeadline(*until), &completionQueue(), tag);
        };
        auto changed = awaitCompletion(bounded, std::move(owner), std::move(watch));
        co_await std::move(changed);
        state = channel->GetState(false);
    }
}

}  // namespace rpc
