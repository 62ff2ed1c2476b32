#include "lib/http/server/connection_deadline.h"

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

struct connected {
    asio::io_context io;
    tcp::socket server{io};
    tcp::socket client{io};
    connected() {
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
        t.async_wait([&, step = step](const boost::system::error_code&) { step(*deadline); });
    }
    std::optional<milliseconds> closed;
    while (!closed && clock_type::now() < started + horizon) {
        c.io.run_for(milliseconds(5));
        if (!c.server.is_open()) closed = std::chrono::duration_cast<milliseconds>(clock_type::now() - started);
    }
    deadline->stop();
    c.io.run_for(milliseconds(5));
    EXPECT_EQ(deadline.use_count(), 1) << "a wait of the timer still holds the deadline";
    return closed;
}

auto setIn(milliseconds from) {
    return [from](lib::http::connectionDeadline& d) { d.set(clock_type::now() + from); };
}
void clear(lib::http::connectionDeadline& d) { d.clear(); }

// Test times, stretched so that a step that runs late on a slow or busy
// machine (a sanitizer build runs several times slower) still runs before
// the deadline it is meant to move: each step has hundreds of milliseconds
// to spare.
constexpr milliseconds ms(int n) { return milliseconds(4 * n); }

TEST(ConnectionDeadline, ClosesTheSocketWhenTheDeadlineFinallySetPasses) {
    struct row {
        const char* name;
        std::vector<std::pair<milliseconds, std::function<void(lib::http::connectionDeadline&)>>> steps;
        milliseconds earliest, latest;
    };
    const row rows[] = {
        {"one deadline", {{ms(0), setIn(ms(100))}}, ms(90), ms(400)},
        // Later deadlines leave the timer where it is; when it fires early it
        // sleeps again, so the socket stays open until the last one.
        {"moved later twice",
         {{ms(0), setIn(ms(100))}, {ms(50), setIn(ms(150))},
          {ms(150), setIn(ms(150))}},
         ms(290), ms(600)},
        // A deadline earlier than the armed timer moves the timer.
        {"moved earlier",
         {{ms(0), setIn(ms(1000))}, {ms(20), setIn(ms(100))}},
         ms(110), ms(500)},
        // Cleared while a handler works, set again afterwards.
        {"cleared then set",
         {{ms(0), setIn(ms(100))}, {ms(50), clear}, {ms(400), setIn(ms(100))}},
         ms(490), ms(900)},
    };
    for (const auto& r : rows) {
        auto closed = closedAfter(ms(100), r.steps, ms(2000));
        ASSERT_TRUE(closed) << r.name;
        EXPECT_GE(*closed, r.earliest) << r.name;
        EXPECT_LE(*closed, r.latest) << r.name;
    }
}

TEST(ConnectionDeadline, LeavesTheSocketOpenWithoutADeadline) {
    EXPECT_FALSE(closedAfter(ms(50), {}, ms(300)));
    EXPECT_FALSE(closedAfter(ms(50), {{ms(0), setIn(ms(100))}, {ms(20), clear}},
                             ms(400)));
    EXPECT_FALSE(closedAfter(ms(50),
                             {{ms(0), setIn(ms(100))},
                              {ms(20), [](lib::http::connectionDeadline& d) { d.stop(); }}},
                             ms(400)));
}

}  // namespace
