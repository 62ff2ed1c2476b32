/*
 * Carries UDP datagrams over a TCP stream as frames of a 20-byte header and a payload. UDPBindConn
 * takes a lock for its direction, then runs udpWriteTo or its udpFrameReader under that
 * direction's deadline. The reader remembers how much of a header it has and how much payload is
 * still unread, so a read that was cut off does not make the next one lose its place. That holds
 * only while all reads of the stream go through the same reader.
 */
#include "platform/relay/udp_bind_conn.h"

#include <array>
#include <boost/asio/read.hpp>

#include "lib/http/io.h"
#include "platform/relay/stream.h"

namespace relay {
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::size_t maxPayload = 65535;

using header = std::array<std::uint8_t, udpFrameHeaderSize>;

header frameHeader(std::size_t length, const udp::endpoint& addr) {
    header h{};
    h[0] = static_cast<std::uint8_t>(length >> 8);
    h[1] = static_cast<std::uint8_t>(length & 0xFF);
    auto ip = addr.address();
    auto v6 = ip.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4()) : ip.to_v6();
    auto bytes = v6.to_bytes();
    std::copy(bytes.begin(), bytes.end(), h.begin() + 2);
    h[18] = static_cast<std::uint8_t>(addr.port() >> 8);
    h[19] = static_cast<std::uint8_t>(addr.port() & 0xFF);
    return h;
}

udp::endpoint framePeer(const header& h) {
    asio::ip::address_v6::bytes_type bytes;
    std::copy_n(h.begin() + 2, bytes.size(), bytes.begin());
    asio::ip::address_v6 v6(bytes);
    auto port = static_cast<std::uint16_t>(h[18] << 8 | h[19]);
    // Undoes the mapping of frameHeader, so an IPv4 peer comes back as IPv4 and compares equal to
    // the endpoint it was sent as.
    if (v6.is_v4_mapped()) return {asio::ip::make_address_v4(asio::ip::v4_mapped, v6), port};
    return {v6, port};
}

// A failed read of a frame: the end of the stream between frames is "EOF",
// inside one "unexpected EOF".
lib::Error readError(const boost::system::error_code& ec, bool insideFrame) {
    if (ec == asio::error::eof) return insideFrame ? unexpectedEOFError() : eofError();
    return lib::systemError(ec);
}

}  // namespace

const lib::Error& shortBufferError() {
    static const lib::Error err = lib::newError("short buffer");
    return err;
}

asio::awaitable<lib::Result<std::size_t>> udpWriteTo(asio::ip::tcp::socket& w, std::span<const std::uint8_t> payload,
                                                     const udp::endpoint& addr) {
    // Checked before the header is built, because the two length bytes would turn 65536 into 0.
    if (payload.size() > maxPayload)
        co_return lib::fail(datagramTooLong(payload.size()));
    auto h = frameHeader(payload.size(), addr);
    // Both parts go out in one gather write: a frame is never split by
    // another writer's frame, and costs one system call.
    std::array<asio::const_buffer, 2> parts{asio::buffer(h), asio::buffer(payload.data(), payload.size())};
    if (auto err = co_await writeAll(w, parts)) co_return lib::fail(err);
    co_return payload.size();
}

asio::awaitable<lib::Result<datagram>> udpFrameReader::read(asio::ip::tcp::socket& r, std::span<std::uint8_t> buffer) {
    // This also guarantees skipPayload a scratch buffer that is not empty; with an empty one its
    // loop would make no progress.
    if (buffer.size() < udpFrameHeaderSize) co_return lib::fail(shortBufferError());
    // Drops what an earlier, unfinished read left of its payload, so that the next byte is a
    // header byte.
    if (auto err = co_await skipPayload(r, buffer)) co_return lib::fail(err);
    // Each count is taken as soon as its read returns: a read cut off by a
    // deadline still reports the bytes it took.
    bool started = headerRead_ > 0;
    // Continues a header begun earlier: with 8 bytes already held, this asks for the other 12 and
    // stores them behind the first 8.
    auto [ec, n] = co_await asio::async_read(
        r, asio::buffer(header_.data() + headerRead_, header_.size() - headerRead_), lib::http::useTuple);
    headerRead_ += n;
    if (ec) co_return lib::fail(readError(ec, started || n > 0));
    // The header is complete, so the next call starts a new one.
    headerRead_ = 0;
    std::size_t length = static_cast<std::size_t>(header_[0] << 8 | header_[1]);
    auto from = framePeer(header_);
    // Set before the payload's read: should the read never start, the
    // payload is still skipped.
    payloadLeft_ = length;
    if (buffer.size() < length) {
        // The caller's buffer serves as scratch, so its contents are overwritten even though the
        // read fails. The stream then stands at the next header, and the following read can
        // succeed.
        if (auto err = co_await skipPayload(r, buffer)) co_return lib::fail(err);
        co_return lib::fail(shortBufferError());
    }
    // A length of 0 completes at once and yields an empty datagram, not an error.
    auto [payloadError, got] = co_await asio::async_read(r, asio::buffer(buffer.data(), length), lib::http::useTuple);
    payloadLeft_ -= got;
    if (payloadError) co_return lib::fail(readError(payloadError, true));
    co_return datagram{length, from};
}

asio::awaitable<lib::Error> udpFrameReader::skipPayload(asio::ip::tcp::socket& r, std::span<std::uint8_t> scratch) {
    while (payloadLeft_ > 0) {
        // Never asks for more than the payload has left, or it would eat into the next header.
        // With 100 bytes left and a 40-byte scratch, full reads take 40, 40 and 20.
        auto [ec, n] = co_await r.async_read_some(asio::buffer(scratch.data(), std::min(payloadLeft_, scratch.size())),
                                                  lib::http::useTuple);
        payloadLeft_ -= n;
        if (ec) co_return readError(ec, true);
    }
    co_return nullptr;
}

asio::awaitable<lib::Result<datagram>> udpReadFrom(asio::ip::tcp::socket& r, std::span<std::uint8_t> buffer) {
    // The reader lives for this call only, so a place inside an unfinished frame is not carried to
    // the next call.
    udpFrameReader reader;
    co_return co_await reader.read(r, buffer);
}

// The base is initialised before the members, so the executor is taken from stream before it is
// moved into Stream.
UDPBindConn::UDPBindConn(asio::ip::tcp::socket stream, udp::endpoint laddr, std::optional<udp::endpoint> raddr)
    : timedPacketConn(stream.get_executor()),
      Stream(std::move(stream)),
      laddr(std::move(laddr)),
      raddr(std::move(raddr)) {}

asio::awaitable<lib::Result<datagram>> UDPBindConn::ReadFrom(std::span<std::uint8_t> buffer) {
    // Held until the read has ended, so the next reader finds the frame state settled. Writers use
    // wlock and are not held up.
    auto guard = co_await rlock.lock();
    co_return co_await underDeadline(readDeadline, reader.read(Stream, buffer));
}

asio::awaitable<lib::Result<std::size_t>> UDPBindConn::WriteTo(std::span<const std::uint8_t> payload,
                                                               udp::endpoint to) {
    auto guard = co_await wlock.lock();
    co_return co_await underDeadline(writeDeadline, udpWriteTo(Stream, payload, to));
}

lib::Error UDPBindConn::Close() {
    boost::system::error_code ec;
    // Closing also ends operations still pending on the socket with an error. Passing ec keeps a
    // failed close from throwing.
    Stream.close(ec);
    return ec ? lib::systemError(ec) : nullptr;
}

std::unique_ptr<UDPBindConn> NewUDPBindConn(asio::ip::tcp::socket stream, udp::endpoint laddr,
                                            std::optional<udp::endpoint> raddr) {
    return std::make_unique<UDPBindConn>(std::move(stream), std::move(laddr), std::move(raddr));
}

}  // namespace relay
