/*
 * Wraps each outgoing datagram in a header naming its target and sends it to the relay's UDP
 * endpoint, and unwraps what comes back. ReadFrom and Read both go through receive, which checks
 * and strips the header; Read also filters by source. The local socket and the control connection
 * sit in one shared association, held by the UDPConn and by a detached task that closes the socket
 * when the control connection ends.
 */
#include "platform/relay/udp_conn.h"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "lib/http/io.h"

namespace relay {
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Reserved, reserved, fragment number 0.
constexpr std::array<std::uint8_t, 3> prefix{0, 0, 0};

std::string textOf(const udp::endpoint& e) { return tcpAddr(asio::ip::tcp::endpoint(e.address(), e.port())).text; }

// Reads the control connection until the relay closes it (or it is closed
// here), then closes the local socket: the association has ended.
asio::awaitable<void> watchControl(std::shared_ptr<UDPConn::association> shared) {
    std::array<char, 512> discard;
    for (;;) {
        auto [ec, n] = co_await shared->control.async_read_some(asio::buffer(discard), lib::http::useTuple);
        if (ec) break;
    }
    shared->packets->Close();
}

}  // namespace

const lib::Error& badHeaderError() {
    static const lib::Error err = lib::newError("bad header");
    return err;
}

UDPConn::UDPConn(std::shared_ptr<association> shared, udp::endpoint proxyAddress, udp::endpoint defaultTarget)
    : shared(std::move(shared)),
      proxyAddress(std::move(proxyAddress)),
      defaultTarget(std::move(defaultTarget)),
      bufRead(maxUDPPayload),
      bufWrite(maxUDPPayload) {}

// Without this, the watching task would keep the association open until the relay hung up.
UDPConn::~UDPConn() { Close(); }

asio::awaitable<lib::Result<UDPConn::received>> UDPConn::receive(std::span<std::uint8_t> buffer) {
    auto got = co_await shared->packets->ReadFrom(bufRead);
    if (!got) co_return lib::fail(got.error());
    // The length test also keeps the subtraction below from wrapping around.
    if (got->n < prefix.size() || textOf(got->from) != textOf(proxyAddress)) co_return lib::fail(badHeaderError());
    std::span<const std::uint8_t> rest(bufRead.data() + prefix.size(), got->n - prefix.size());
    received out{0, {}};
    auto used = out.from.decode(rest);
    if (!used) co_return lib::fail(used.error());
    auto payload = rest.subspan(*used);
    // A payload larger than the buffer is cut without an error: 100 bytes into a 40-byte buffer
    // gives n = 40, and the other 60 are lost.
    out.n = std::min(payload.size(), buffer.size());
    std::copy_n(payload.begin(), out.n, buffer.begin());
    co_return out;
}

asio::awaitable<lib::Result<datagram>> UDPConn::ReadFrom(std::span<std::uint8_t> buffer) {
    auto got = co_await receive(buffer);
    if (!got) co_return lib::fail(got.error());
    co_return datagram{got->n, got->from.ToUDPAddr()};
}

asio::awaitable<lib::Result<std::size_t>> UDPConn::Read(std::span<std::uint8_t> buffer) {
    const auto want = textOf(defaultTarget);
    // Only datagrams that decode properly but name another source are skipped; any failure from
    // receive ends the read.
    for (;;) {
        auto got = co_await receive(buffer);
        if (!got) co_return lib::fail(got.error());
        if (got->from.String() == want) co_return got->n;
    }
}

asio::awaitable<lib::Result<std::size_t>> UDPConn::WriteTo(std::span<const std::uint8_t> payload, udp::endpoint to) {
    std::string head(prefix.begin(), prefix.end());
    if (auto err = WriteAddrWithStr(head, textOf(to))) co_return lib::fail(err);
    // The header counts against the limit: with a 10-byte header, at most 65497 payload bytes fit
    // into 65507.
    if (head.size() + payload.size() > bufWrite.size())
        co_return lib::fail(datagramTooLong(payload.size()));
    // Header and payload are joined in one buffer because each WriteTo sends one datagram. The
    // buffer stays in use until the send completes, hence one write at a time.
    std::copy(head.begin(), head.end(), bufWrite.begin());
    std::copy(payload.begin(), payload.end(), bufWrite.begin() + static_cast<std::ptrdiff_t>(head.size()));
    std::span<const std::uint8_t> out(bufWrite.data(), head.size() + payload.size());
    auto sent = co_await shared->packets->WriteTo(out, proxyAddress);
    if (!sent) co_return lib::fail(sent.error());
    co_return payload.size();
}

lib::Error UDPConn::Close() {
    boost::system::error_code ec;
    shared->control.close(ec);
    return shared->packets->Close();
}

std::unique_ptr<UDPConn> NewUDPConn(std::unique_ptr<PacketConn> packets, asio::ip::tcp::socket control,
                                    udp::endpoint proxyAddress, udp::endpoint defaultTarget) {
    // Taken before control is moved into the association.
    auto executor = control.get_executor();
    auto shared = std::make_shared<UDPConn::association>(std::move(packets), std::move(control));
    asio::co_spawn(executor, watchControl(shared), asio::detached);
    return std::make_unique<UDPConn>(std::move(shared), std::move(proxyAddress), std::move(defaultTarget));
}

}  // namespace relay
