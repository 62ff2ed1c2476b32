// gRPC operations awaited from coroutines. Every operation of the process
// reports to one completion queue, drained by one thread of its own, and the
// awaiting coroutine resumes on its own executor: no I/O thread ever waits
// for the platform. (The queue is used rather than gRPC's callback API,
// whose shared queue this gRPC version tears down and rebuilds as channels
// come and go, and can crash doing so.)
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <grpcpp/grpcpp.h>
#include <memory>

#include "lib/context.h"
#include "lib/error.h"
#include "platform/rpc/rpc_error.h"

namespace rpc {

// The queue every operation of the process reports to.
grpc::CompletionQueue& completionQueue();

struct completion {
    bool cancelled = false;  // ctx was cancelled before the queue handed the tag back
    bool ok = false;         // the queue's verdict on the operation, when it answered
};

// Starts an operation with `start`, which hands the given tag to gRPC, and
// waits until the queue hands the tag back or ctx is cancelled; in the latter
// case `cancel` is called and the operation ends in the background. `owner`
// (whatever gRPC writes into) lives until the queue is done with the tag.
boost::asio::awaitable<completion> awaitCompletion(lib::Context ctx, std::shared_ptr<void> owner,
                                                   std::function<void(void* tag)> start,
                                                   std::function<void()> cancel = {});

// ctx's deadline as gRPC takes it.
std::chrono::system_clock::time_point systemDeadline(lib::Context::clock::time_point deadline);

// The error of a call that the end of its context (`ended`, that context's
// error) cut off, or kept from starting: "rpc error: code = Canceled desc =
// context canceled" (DeadlineExceeded and "context deadline exceeded" for a
// deadline), caused by `ended`. One error, whenever the end falls: before
// the call, while it waits, or as gRPC itself gives the call up.
lib::Error endedCall(const lib::Error& ended);

// The error of a call whose reply is not the message it should be.
lib::Error unparsableReply();

// Waits until the channel is connected (and, with TLS, handshaken), asking
// it to connect; failed attempts in between are retried with the channel's
// reconnection back-off. When ctx ends first, its error is returned.
boost::asio::awaitable<lib::Error> waitUntilReady(lib::Context ctx, std::shared_ptr<grpc::Channel> channel);

// Waits until the channel's first connection attempt has ended, in success
// or failure, for at most `limit`; never cancelled from outside. A call that
// is cancelled while its channel is still connecting can leave that
// connection open after the channel is gone, so callers whose calls may be
// cancelled connect first.
boost::asio::awaitable<void> awaitConnectAttempt(std::shared_ptr<grpc::Channel> channel,
                                                 std::chrono::milliseconds limit);

template <class Reply>
struct unaryCallState {
    grpc::ClientContext context;
    Reply reply;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<Reply>> reader;
};

// One unary call, bounded by ctx: its deadline is the call's deadline and its
// cancellation cancels the call. `prepare` makes the call's reader from a
// stub: [&](auto* context, auto* queue) { return stub->PrepareAsyncX(context, request, queue); }.
// A failed call, or a reply that does not parse, gives an rpcError whose
// cause is ctx's error when ctx ended.
template <class Reply, class Prepare>
boost::asio::awaitable<lib::Result<Reply>> unaryCall(lib::Context ctx, Prepare prepare) {
    if (auto ended = ctx.err()) co_return lib::fail(endedCall(ended));
    auto call = std::make_shared<unaryCallState<Reply>>();
    if (auto deadline = ctx.deadline()) call->context.set_deadline(systemDeadline(*deadline));
    call->reader = prepare(&call->context, &completionQueue());
    call->reader->StartCall();
    // Named, not temporaries of the await: g++ 12 destroys a temporary of a
    // co_await expression twice, which would drop `call` too early.
    std::shared_ptr<void> owner = call;
    std::function<void(void*)> finish = [call](void* tag) { call->reader->Finish(&call->reply, &call->status, tag); };
    std::function<void()> cancel = [call] { call->context.TryCancel(); };
    auto done = co_await awaitCompletion(ctx, std::move(owner), std::move(finish), std::move(cancel));
    if (done.cancelled) co_return lib::fail(endedCall(ctx.err()));
    // gRPC's own word for the same ends. Its deadline is ctx's, which may
    // pass a moment before ctx reports it.
    auto code = call->status.error_code();
    if (code == grpc::StatusCode::DEADLINE_EXCEEDED && ctx.deadline())
        co_return lib::fail(endedCall(lib::Context::deadlineExceededError()));
    if (code == grpc::StatusCode::CANCELLED && ctx.done()) co_return lib::fail(endedCall(ctx.err()));
    if (!call->status.ok())
        co_return lib::fail(
            std::make_shared<rpcError>(call->status.error_code(), call->status.error_message(), ctx.err()));
    // The queue reports a reply that does not parse only through its verdict:
    // the status is still the server's OK.
    if (!done.ok) co_return lib::fail(unparsableReply());
    co_return std::move(call->reply);
}

}  // namespace rpc
