/*
 * Measures, against a real loopback connection, when a connectionDeadline closes the server's
 * socket. closedAfter replays timed steps on the same io_context that the deadline uses, so all
 * handlers run on the test's own thread without locking. One test compares the measured time with
 * a window for each script, the other expects no close at all. The clock is real, so the windows
 * have to allow for a slow machine.
 */
#include "lib/http/connection_deadline.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The sockets are built from io, so io must be declared before them; it is then also destroyed
// after them.
struct connected {
    asio::io_context io;
    tcp::socket server{io};
    tcp::socket client{io};
    connected() {
        // Port 0 lets the system choose a free port. Connecting before accepting works on one
        // thread because the listening socket queues the finished connection.
        tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }
};

// When the server's socket closed, measured from the first step, or
// nothing when it was still open after `horizon`. Each step runs at its
// offset from the start.
std::optional<milliseconds> closedAfter(milliseconds recheck,
                                        std::vector<std::pair<milliseconds, std::function<void(lib::http::connectionDeadline&)>>> steps,
                                        milliseconds horizon) {
    connected c;
    auto deadline = std::make_shared<lib::http::connectionDeadline>(c.server, recheck);
    deadline->start(deadline);
    auto started = clock_type::now();
    std::vector<std::unique_ptr<asio::steady_timer>> timers;
    for (auto& [at, step] : steps) {
        auto& t = *timers.emplace_back(std::make_unique<asio::steady_timer>(c.io, started + at));
        // The handler refers to the local pointer instead of copying it, so a step still pending
        // adds nothing to the use count checked below.
        t.async_wait([&, step = step](const boost::system::error_code&) { step(*deadline); });
    }
    std::optional<milliseconds> closed;
    while (!closed && clock_type::now() < started + horizon) {
        // Running in slices of 5 ms lets the loop look at the socket between them, so a close is
        // noticed about one slice late at most.
        c.io.run_for(milliseconds(5));
        if (!c.server.is_open()) closed = std::chrono::duration_cast<milliseconds>(clock_type::now() - started);
    }
    deadline->stop();
    // A cancelled wait releases what its handler holds only when the io_context runs that handler,
    // so one more slice comes before the count.
    c.io.run_for(milliseconds(5));
    EXPECT_EQ(deadline.use_count(), 1) << "a wait of the timer still holds the deadline";
    return closed;
}

auto setIn(milliseconds from) {
    // The deadline counts from the moment the step runs, not from the start: setIn(150 ms) in a
    // step at 50 ms means 200 ms.
    return [from](lib::http::connectionDeadline& d) { d.set(clock_type::now() + from); };
}
void clear(lib::http::connectionDeadline& d) { d.clear(); }

TEST(ConnectionDeadline, ClosesTheSocketWhenTheDeadlineFinallySetPasses) {
    struct row {
        const char* name;
        std::vector<std::pair<milliseconds, std::function<void(lib::http::connectionDeadline&)>>> steps;
        // The earliest bound lies 10 ms under the nominal time, the latest at least 300 ms over
        // it.
        milliseconds earliest, latest;
    };
    // In "moved later twice" the steps at 0, 50 and 150 ms set deadlines at 100, 200 and 300 ms,
    // so only a close near 300 ms passes. In "moved earlier" the deadline of 1000 ms is replaced
    // at 20 ms by one at 120 ms.
    const row rows[] = {
        {"one deadline", {{milliseconds(0), setIn(milliseconds(100))}}, milliseconds(90), milliseconds(400)},
        // Later deadlines leave the timer where it is; when it fires early it
        // sleeps again, so the socket stays open until the last one.
        {"moved later twice",
         {{milliseconds(0), setIn(milliseconds(100))}, {milliseconds(50), setIn(milliseconds(150))},
          {milliseconds(150), setIn(milliseconds(150))}},
         milliseconds(290), milliseconds(600)},
        // A deadline earlier than the armed timer moves the timer.
        {"moved earlier",
         {{milliseconds(0), setIn(milliseconds(1000))}, {milliseconds(20), setIn(milliseconds(100))}},
         milliseconds(110), milliseconds(500)},
        // Cleared while a handler works, set again afterwards.
        {"cleared then set",
         {{milliseconds(0), setIn(milliseconds(100))}, {milliseconds(50), clear}, {milliseconds(400), setIn(milliseconds(100))}},
         milliseconds(490), milliseconds(900)},
    };
    for (const auto& r : rows) {
        auto closed = closedAfter(milliseconds(100), r.steps, milliseconds(2000));
        ASSERT_TRUE(closed) << r.name;
        EXPECT_GE(*closed, r.earliest) << r.name;
        EXPECT_LE(*closed, r.latest) << r.name;
    }
}

TEST(ConnectionDeadline, LeavesTheSocketOpenWithoutADeadline) {
    EXPECT_FALSE(closedAfter(milliseconds(50), {}, milliseconds(300)));
    EXPECT_FALSE(closedAfter(milliseconds(50), {{milliseconds(0), setIn(milliseconds(100))}, {milliseconds(20), clear}},
                             milliseconds(400)));
    // A stop at 20 ms must silence the deadline due at 100 ms.
    EXPECT_FALSE(closedAfter(milliseconds(50),
                             {{milliseconds(0), setIn(milliseconds(100))},
                              {milliseconds(20), [](lib::http::connectionDeadline& d) { d.stop(); }}},
                             milliseconds(400)));
}

}  // namespace
