// The HTTP/2 client's side of one exchange against a target's byte stream
// that the input makes. nghttp2 decodes the frames; what is checked is what
// the client's callbacks make of them: informational answers only before the
// final one and only with 1xx statuses, one final answer with a status that
// can be passed on, a body held in memory never past the receive window and
// never growing by more than the bytes handed over, a connection that takes nothing more once closed, an exchange that always
// ends once its connection is closed, and informational answers passed on
// one at a time and at most maxInformationalAnswers of them, however many
// the target floods the connection with: the rounds of handing bytes over
// are bounded by the pieces and the answers passed on.
//
// Input: one byte of options, then pieces of the target's byte stream, each
// a control byte, a 16-bit length (most significant byte first) and that
// many bytes. Options: bit 0 asks with HEAD instead of GET, bit 1 reads the
// body as it comes, bit 2 hands each piece over as the body's reader's own
// read (in place) and checks that the body bytes left at its front and held
// add up to what a second connection, handed the same pieces as the read
// loop does, holds (until the answer's headers are in, both are handed the
// pieces as the read loop hands them over). Control: bits 0-3 send the piece
// that many times more (so that a small input can send many frames), bit 4
// closes the connection after the piece (as the end of the request would),
// bit 5 reads what has come of the body so far.
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "lib/http/client/h2_connection.h"

namespace {

namespace asio = boost::asio;
using lib::http::h2Connection;

struct exchange {
    std::shared_ptr<h2Connection> conn;
    lib::http::ClientRequest req;
    std::optional<lib::Result<std::unique_ptr<lib::http::ClientResponse>>> answer;
    bool reading = false;
    bool bodyEnded = false;
    int informational = 0;
    std::size_t rounds = 0;  // of handing bytes over
};

asio::awaitable<void> awaitAnswer(exchange& x) {
    lib::Context unbound;
    auto op = x.conn->awaitAnswer(std::move(unbound), x.req);
    auto got = co_await std::move(op);
    if (got && ((*got)->status < 200 || (*got)->status > 599)) std::abort();
    x.answer = std::move(got);
}

// Informational answers come before the final one, are 1xx, and come one
// at a time: the connection holds no other meanwhile.
asio::awaitable<void> informational(exchange& x, int status) {
    if (status < 100 || status > 199 || x.answer) std::abort();
    if (++x.informational > lib::http::maxInformationalAnswers) std::abort();
    co_return;
}

// Reads the body until its end; with `onlyBuffered`, only what has come.
asio::awaitable<void> readBody(exchange& x, bool onlyBuffered) {
    x.reading = true;
    std::array<char, 4096> buffer;
    auto& response = **x.answer;
    while (!x.bodyEnded && (!onlyBuffered || x.conn->bodyBuffered() > 0)) {
        auto op = response->readSome(asio::buffer(buffer));
        auto n = co_await std::move(op);
        if (!n || *n == 0) x.bodyEnded = true;
    }
    x.reading = false;
}

void settle(asio::io_context& io) {
    io.restart();
    io.poll();
}

// Hands `bytes` over as the read loop does: again, with the rest, each time
// an informational answer held the input and has been passed on. False once
// the connection cannot go on.
bool handOver(exchange& x, std::span<const std::uint8_t> bytes, asio::io_context& io) {
    for (;;) {
        ++x.rounds;
        auto used = x.conn->receive(bytes);
        if (!used) return false;
        if (*used > bytes.size()) std::abort();
        if (!x.conn->inputHeld()) return true;
        if (!x.conn->informationalPending()) std::abort();
        bytes = bytes.subspan(*used);
        settle(io);
        // The exchange waits for nothing else: it has passed the answer on.
        if (x.conn->informationalPending()) std::abort();
    }
}

bool answered(const exchange& x) { return x.answer && *x.answer; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool head = data[0] & 1, eagerReader = data[0] & 2, inPlace = data[0] & 4;
    std::span<const std::uint8_t> rest(data + 1, size - 1);

    static asio::io_context io;
    static asio::ssl::context tls(asio::ssl::context::tls_client);
    exchange x;
    // The socket is never opened: the input stands in for what it would read.
    x.conn = std::make_shared<h2Connection>(io.get_executor(),
                                            std::make_unique<lib::http::tlsStream>(asio::ip::tcp::socket(io), tls.native_handle()));
    x.req.method = head ? "HEAD" : "GET";
    x.req.scheme = "https";
    x.req.address = "target.test:443";
    x.req.onInformational = [&x](int status, const lib::http::Fields&) { return informational(x, status); };
    if (x.conn->submit(x.req)) std::abort();
    std::string sent;
    if (x.conn->takeOutput(sent)) std::abort();
    // Handed the same pieces as the read loop hands them over.
    exchange shadow;
    std::size_t delivered = 0;
    if (inPlace) {
        shadow.conn = std::make_shared<h2Connection>(
            io.get_executor(), std::make_unique<lib::http::tlsStream>(asio::ip::tcp::socket(io), tls.native_handle()));
        shadow.req.method = x.req.method;
        shadow.req.scheme = x.req.scheme;
        shadow.req.address = x.req.address;
        if (shadow.conn->submit(shadow.req)) std::abort();
        std::string ignored;
        if (shadow.conn->takeOutput(ignored)) std::abort();
        asio::co_spawn(io, awaitAnswer(shadow), asio::detached);
    }
    asio::co_spawn(io, awaitAnswer(x), asio::detached);
    settle(io);

    bool open = true;
    std::size_t handedOver = 0;
    while (open && !rest.empty()) {
        const std::uint8_t control = rest[0];
        const std::size_t length = rest.size() >= 3 ? static_cast<std::size_t>(rest[1] << 8 | rest[2]) : 0;
        rest = rest.subspan(std::min<std::size_t>(3, rest.size()));
        auto piece = rest.first(std::min(length, rest.size()));
        rest = rest.subspan(piece.size());
        for (int i = 0; i <= (control & 0x0f) && open; ++i) {
            ++handedOver;
            // As the read and write loops do: the target's bytes in, then
            // what the client has to send (window updates, resets) out.
            sent.clear();
            const std::size_t heldBefore = x.conn->bodyBuffered();
            if (inPlace) {
                // The body's reader reads in place once the answer's headers
                // are in; the read loop hands the bytes over until then.
                std::vector<std::uint8_t> room(piece.begin(), piece.end());
                std::size_t n = 0;
                bool inPlaceOpen = x.answer ? x.conn->receiveInPlace(room, n) : handOver(x, piece, io);
                if (n > room.size()) std::abort();
                delivered += n;
                if (handOver(shadow, piece, io) != inPlaceOpen) std::abort();
                if (delivered + x.conn->bodyBuffered() != shadow.conn->bodyBuffered()) std::abort();
                std::string ignored;
                open = inPlaceOpen && !x.conn->takeOutput(sent) && !shadow.conn->takeOutput(ignored);
            } else {
                open = handOver(x, piece, io) && !x.conn->takeOutput(sent);
            }
            if (!open) x.conn->close();
            if (x.conn->bodyBuffered() > heldBefore + piece.size()) std::abort();
            settle(io);
            // (Reading in place, the body stays where the sizes compare.)
            if (answered(x) && !x.reading && !inPlace && (eagerReader || (control & 0x20))) {
                asio::co_spawn(io, readBody(x, !eagerReader), asio::detached);
                settle(io);
            }
            if (x.conn->bodyBuffered() > static_cast<std::size_t>(h2Connection::receiveWindow)) std::abort();
        }
        if (open && (control & 0x10)) {
            x.conn->close();
            open = false;
        }
    }
    if (open) x.conn->close();
    if (shadow.conn) shadow.conn->close();
    settle(io);

    // A closed connection takes nothing more.
    const std::size_t buffered = x.conn->bodyBuffered();
    if (x.conn->receive(std::span<const std::uint8_t>(data, size))) std::abort();
    // Each round but a piece's first passed an informational answer on.
    if (x.rounds > handedOver + static_cast<std::size_t>(x.informational)) std::abort();
    if (x.conn->bodyBuffered() != buffered) std::abort();
    // Closing ends the wait for the answer, and any read of its body.
    if (!x.answer || x.reading) std::abort();
    if (answered(x) && !x.bodyEnded) {
        asio::co_spawn(io, readBody(x, false), asio::detached);
        settle(io);
        if (!x.bodyEnded) std::abort();
    }
    x.answer.reset();
    x.conn.reset();
    shadow.answer.reset();
    shadow.conn.reset();
    settle(io);
    return 0;
}
