#include "lib/http/splice_pipe.h"
#include "lib/http/socket_pair_testing.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <csignal>
#include <string>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using lib::http::splicePipe;

using lib::http::testing::connectedPair;

// Bytes that tell their place, so that bytes moved twice, skipped or out of
// order show in what arrives.
std::string numbered(std::size_t size, std::size_t from = 0) {
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(from++ * 7 % 251);
    return bytes;
}

std::string readAvailable(tcp::socket& s) {
    std::string got;
    char buf[65536];
    boost::system::error_code ec;
    s.non_blocking(true);
    for (;;) {
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) return got;
        got.append(buf, n);
    }
}

class SplicePipe : public ::testing::Test {
protected:
    // The process ignores SIGPIPE, as the service does: splice(2) to a
    // socket whose peer has gone raises it otherwise.
    void SetUp() override { previous_ = std::signal(SIGPIPE, SIG_IGN); }
    void TearDown() override { std::signal(SIGPIPE, previous_); }
    asio::io_context io_;
    void (*previous_)(int) = nullptr;
};

TEST_F(SplicePipe, MovesABodyFromSocketToSocketAsItIs) {
    auto source = connectedPair(io_), sink = connectedPair(io_);
    splicePipe* pipe = splicePipe::forThisThread();
    ASSERT_NE(pipe, nullptr);
    EXPECT_GE(pipe->capacity(), 64u * 1024);

    auto nothingYet = pipe->fillFrom(source.reader.native_handle(), pipe->capacity());
    ASSERT_TRUE(nothingYet);
    EXPECT_FALSE(*nothingYet);

    const std::string body = numbered(300 * 1024);
    asio::write(source.writer, asio::buffer(body));
    source.writer.shutdown(tcp::socket::shutdown_send);
    std::string arrived;
    for (;;) {
        auto n = pipe->fillFrom(source.reader.native_handle(), 64 * 1024);
        ASSERT_TRUE(n);
        ASSERT_TRUE(*n) << "the bytes are there";
        if (**n == 0) break;
        EXPECT_LE(**n, 64u * 1024);
        auto moved = pipe->drainTo(sink.writer.native_handle(), **n);
        ASSERT_TRUE(moved);
        ASSERT_EQ(*moved, **n);
        arrived += readAvailable(sink.reader);
    }
    EXPECT_EQ(arrived.size(), body.size());
    EXPECT_TRUE(arrived == body);
}

TEST_F(SplicePipe, WhatASocketCannotTakeIsTakenIntoMemoryInOrder) {
    auto source = connectedPair(io_);
    // Small buffers at the sink, so that it takes only part of a piece.
    auto sink = connectedPair(io_, 4096);
    splicePipe* pipe = splicePipe::forThisThread();
    ASSERT_NE(pipe, nullptr);
    // A pipe's worth: more than the sink's buffers hold.
    const std::string body = numbered(pipe->capacity());
    asio::write(source.writer, asio::buffer(body));

    std::size_t filled = 0;
    while (filled < body.size()) {
        auto n = pipe->fillFrom(source.reader.native_handle(), body.size() - filled);
        ASSERT_TRUE(n && *n && **n > 0);
        filled += **n;
    }
    auto moved = pipe->drainTo(sink.writer.native_handle(), body.size());
    ASSERT_TRUE(moved);
    ASSERT_LT(*moved, body.size());
    auto rest = pipe->take(body.size() - *moved);
    ASSERT_TRUE(rest);
    // What the sink took is on its way to the reader, some of it queued still.
    std::string sent(*moved, '\0');
    asio::read(sink.reader, asio::buffer(sent));
    EXPECT_TRUE(sent + *rest == body);

    // Empty again: the next body starts clean.
    const std::string next = numbered(1000, 99);
    asio::write(source.writer, asio::buffer(next));
    auto n = pipe->fillFrom(source.reader.native_handle(), 1 << 20);
    ASSERT_TRUE(n && *n);
    EXPECT_EQ(**n, next.size());
    auto taken = pipe->take(**n);
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, next);
}

TEST_F(SplicePipe, APipeLeftHoldingBytesIsNotUsedAgain) {
    auto source = connectedPair(io_), sink = connectedPair(io_);
    splicePipe* pipe = splicePipe::forThisThread();
    ASSERT_NE(pipe, nullptr);
    asio::write(source.writer, asio::buffer(numbered(5000)));
    auto n = pipe->fillFrom(source.reader.native_handle(), 1 << 20);
    ASSERT_TRUE(n && *n && **n == 5000);
    // The client has gone: the bytes stay in the pipe.
    sink.writer.shutdown(tcp::socket::shutdown_send);
    EXPECT_FALSE(pipe->drainTo(sink.writer.native_handle(), **n));

    splicePipe* next = splicePipe::forThisThread();
    ASSERT_NE(next, nullptr);
    const std::string body = numbered(700, 3);
    asio::write(source.writer, asio::buffer(body));
    auto got = next->fillFrom(source.reader.native_handle(), 1 << 20);
    ASSERT_TRUE(got && *got);
    auto taken = next->take(**got);
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, body);
}

}  // namespace
