/*
 * Checks that ReverseProxy::serve leaves no read of the request body running when it returns.
 * Client, proxy server and target share one io_context: the client sends the start of a long body,
 * the target answers without waiting for the rest, and the proxy is left with a body read that
 * cannot finish by itself. A wrapper around the outgoing body counts the reads in progress, and
 * the handler records that count right after serve.
 */
#include "lib/http/proxy/reverse_proxy.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "lib/http/io.h"
#include "lib/http/server/server.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using lib::http::useTuple;

asio::awaitable<lib::Result<tcp::socket>> dialLoopback(lib::Context, std::string address) {
    tcp::socket socket(co_await asio::this_coro::executor);
    // Only the port is taken from the address, the digits after the last colon; the host is always
    // loopback.
    auto port = static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
    auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, useTuple);
    if (ec) co_return lib::fail(lib::systemError(ec));
    co_return socket;
}

unsigned short freePort(asio::io_context& io) {
    tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
    // The probe closes on return, which frees the port for the server to bind.
    return probe.local_endpoint().port();
}

// A target that answers at once, without waiting for the request body.
asio::awaitable<void> answerEarly(tcp::acceptor& acceptor) {
    auto [ec, socket] = co_await acceptor.async_accept(useTuple);
    if (ec) co_return;
    std::string in;
    co_await asio::async_read_until(socket, asio::dynamic_buffer(in), "\r\n\r\n", useTuple);
    // 40 is the length of the text without its terminating zero byte, which would otherwise be
    // sent too.
    co_await asio::async_write(socket, asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 40), useTuple);
    // Keeps reading whatever body arrives, as a slow target would.
    char scratch[1024];
    for (;;) {
        auto [readError, n] = co_await socket.async_read_some(asio::buffer(scratch), useTuple);
        if (readError) co_return;
    }
}

// The proxy reads the request body from the incoming request while the
// answer is already on its way back. When serve returns, the request is about
// to end, so nothing may still be reading from it.
TEST(ReverseProxy, ReturnsOnlyOnceTheRequestBodyIsNoLongerRead) {
    asio::io_context io;
    tcp::acceptor target(io, {asio::ip::address_v4::loopback(), 0});
    auto targetPort = target.local_endpoint().port();
    auto proxyPort = freePort(io);

    int bodyReadsRunning = 0;
    // Stays -1 if serve has not returned when the loop stops, so the final check cannot pass by
    // default.
    int bodyReadsRunningAtReturn = -1;
    lib::http::Server server([&](lib::http::ResponseWriter& w, lib::http::Request& req) -> asio::awaitable<void> {
        lib::http::ReverseProxy proxy;
        proxy.transport = {.dial = dialLoopback};
        proxy.rewrite = [&](lib::http::ClientRequest& out, const lib::http::Request&) {
            out.address = "127.0.0.1:" + std::to_string(targetPort);
            auto source = std::move(out.body);
            out.body = [source, &bodyReadsRunning](asio::mutable_buffer b) -> asio::awaitable<lib::Result<std::size_t>> {
                // The count drops only when the awaited read resumes this coroutine with a value
                // or an error. A read still waiting, or one whose frame was destroyed while it
                // waited, leaves the count at 1.
                ++bodyReadsRunning;
                auto n = co_await source(b);
                --bodyReadsRunning;
                co_return n;
            };
        };
        proxy.errorHandler = [](lib::http::ResponseWriter& w, lib::http::Request&, lib::Error) -> asio::awaitable<void> {
            // A target that could not be reached gives a 502, which the check for the 200 status
            // line catches.
            w.writeHeader(502);
            co_return;
        };
        co_await proxy.serve(w, req, req.ctx);
        bodyReadsRunningAtReturn = bodyReadsRunning;
    });
    asio::co_spawn(io, server.listenAndServe("127.0.0.1:" + std::to_string(proxyPort)), asio::detached);
    asio::co_spawn(io, answerEarly(target), asio::detached);

    std::string answer;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        tcp::socket client(io);
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto [ec] = co_await client.async_connect({asio::ip::address_v4::loopback(), proxyPort}, useTuple);
            if (!ec) break;
            // A socket whose connect failed is replaced before the next attempt. With 20 ms
            // pauses, 100 attempts give the server about two seconds to start listening.
            client = tcp::socket(io);
            asio::steady_timer pause(io, std::chrono::milliseconds(20));
            co_await pause.async_wait(useTuple);
        }
        // Only the start of a long body: the rest never comes.
        std::string request = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n0123456789";
        // Ten of the declared 100000 bytes go out and the connection stays open, so a further body
        // read sees neither data nor an end.
        co_await asio::async_write(client, asio::buffer(request), useTuple);
        co_await asio::async_read_until(client, asio::dynamic_buffer(answer), "\r\n\r\nok", useTuple);
        // The server and the target would otherwise keep waiting for work and hold the run to its
        // full 20 seconds.
        io.stop();
    }, asio::detached);
    io.run_for(std::chrono::seconds(20));

    EXPECT_NE(answer.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << answer;
    EXPECT_EQ(bodyReadsRunningAtReturn, 0);
}

}  // namespace
