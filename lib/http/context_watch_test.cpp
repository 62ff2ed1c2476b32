#include "lib/http/context_watch.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct watched {
    boost::asio::io_context io;
    lib::http::contextWatch watch;
    int ended = 0;
    std::thread::id endedOn;

    void start(lib::Context ctx, bool stopFromOnEnd = false) {
        watch.start(io.get_executor(), std::move(ctx), [this, stopFromOnEnd] {
            ++ended;
            endedOn = std::this_thread::get_id();
            if (stopFromOnEnd) watch.stop();
        });
    }
    void runFor(std::chrono::milliseconds d) { io.run_for(d); }
    // Runs until the end handler has run, or nothing is left to run, or
    // nothing has run for a few seconds.
    void runUntilEnded() {
        while (ended == 0 && io.run_one_for(std::chrono::seconds(5)) > 0) {
        }
        // And whatever is ready after it, where a second end would show.
        io.restart();
        io.poll();
    }
};

TEST(ContextWatch, RunsOnEndOnceOnTheExecutorWhenTheContextEnds) {
    {
        // Already ended, and the end handler stops the watch from inside
        // itself, as a connection that closes on its context's end does.
        watched w;
        lib::Context ctx;
        ctx.cancel();
        boost::asio::post(w.io, [&] { w.start(ctx, true); });
        EXPECT_NO_THROW(w.runUntilEnded());
        EXPECT_EQ(w.ended, 1);
    }
    {
        // Cancelled from another thread.
        watched w;
        lib::Context ctx;
        w.start(ctx);
        std::thread([ctx] { ctx.cancel(); }).join();
        w.runUntilEnded();
        EXPECT_EQ(w.ended, 1);
        EXPECT_EQ(w.endedOn, std::this_thread::get_id());
    }
    {
        // The deadline passes: not before it, whatever is ready to run.
        watched w;
        w.start(lib::Context().withTimeout(500ms));
        w.io.poll();
        EXPECT_EQ(w.ended, 0);
        w.runUntilEnded();
        EXPECT_EQ(w.ended, 1);
    }
}

TEST(ContextWatch, StoppedWatchNeverRunsOnEnd) {
    watched w;
    lib::Context ctx = lib::Context().withTimeout(20ms);
    w.start(ctx);
    ctx.cancel();  // the end is posted, then the watch stops before it runs
    w.watch.stop();
    w.runFor(100ms);
    EXPECT_EQ(w.ended, 0);
}

}  // namespace
