#include "lib/http/proxy/reverse_proxy.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <memory>
#include <tuple>
#include <vector>

#include "lib/http/client/h1_connection.h"
#include "lib/http/copy_buffer.h"
#include "lib/http/headers.h"
#include "lib/http/io.h"
#include "lib/http/message_writer.h"
#include "lib/log.h"
#include "lib/text.h"

namespace lib::http {

// Both ends of a protocol switch, taken over from the exchange, and the
// answer's head as it goes to the client.
struct switchedConnection {
    hijackedConnection client;
    upgradedStream target;
    std::string head;
};

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view forwardingHeaders[] = {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host",
                                                  "X-Forwarded-Proto"};

// The protocol a message asks to switch to, or "".
std::string upgradeType(const Fields& header) {
    if (!headerValuesContainToken(header, "Connection", "Upgrade")) return {};
    return std::string(firstValue(header, "Upgrade"));
}

std::string outgoingTarget(const Request& in) {
    std::string target = in.path.empty() ? "/" : in.path;
    std::string query = cleanQueryParams(in.rawQuery);
    bool forceQuery = in.target.find('?') != std::string::npos;
    if (!query.empty() || (forceQuery && in.rawQuery.empty())) target += "?" + query;
    return target;
}

ClientRequest outgoingRequest(Request& in) {
    ClientRequest out;
    out.method = in.method;
    for (const auto& f : in.header) out.header.insert(canonicalHeaderKey(f.name_string()), f.value());
    bool declaredEmpty = in.contentLength && *in.contentLength == 0;
    if (!in.bodyDone() && !declaredEmpty) {
        out.body = [&in](asio::mutable_buffer buffer) { return in.readSome(buffer); };
        out.contentLength = in.contentLength;
    }
    removeHopByHopHeaders(out.header);
    if (headerValuesContainToken(in.header, "Te", "trailers")) out.header.set("Te", "trailers");
    for (auto name : forwardingHeaders) out.header.erase(name);
    out.target = outgoingTarget(in);
    return out;
}

bool isEventStream(const Fields& header) {
    auto type = firstValue(header, "Content-Type");
    auto semicolon = type.find(';');
    return equalFoldASCII(trimSpace(type.substr(0, semicolon)), "text/event-stream");
}

// The trailer names an answer announces in its "Trailer" header.
std::vector<std::string> announcedTrailers(const Fields& header) {
    std::vector<std::string> names;
    auto [begin, end] = header.equal_range("Trailer");
    for (auto it = begin; it != end; ++it) {
        for (auto piece : split(it->value(), ",")) {
            auto name = trimSpace(piece);
            if (!name.empty()) names.push_back(canonicalHeaderKey(name));
        }
    }
    return names;
}

// The least a download's copy reads at a time: a whole TLS record, which a
// smaller read would split, leaving the rest held below it. Below this much
// room at the client, the copy waits for more.
constexpr std::size_t minimumPiece = 16 * 1024;

asio::awaitable<Error> writeToSocket(tcp::socket& socket, asio::const_buffer data) {
    bufferList buffers{data};
    auto ec = co_await sendAll(socket, buffers);
    co_return ec ? systemError(ec) : nullptr;
}

// Copies one direction of a switched connection until it ends. A clean end
// is passed on as a half-close; a failure closes both sides. Room for bytes
// is taken only once they are there: an idle tunnel holds no buffer, however
// large its last message was.
template <class WaitReadable, class Read, class Write, class EndWrite, class CloseAll>
asio::awaitable<void> copyDirection(WaitReadable waitReadable, Read read, Write write, EndWrite endWrite,
                                    CloseAll closeAll) {
    copyBuffer buffer(copyBuffer::waitedInitial, copyBuffer::waitedMaximum);
    for (;;) {
        co_await waitReadable();
        auto n = co_await read(buffer.space());
        if (!n) {
            closeAll();
            co_return;
        }
        if (*n == 0) {
            co_await endWrite();
            co_return;
        }
        if (Error err = co_await write(asio::const_buffer(buffer.data(), *n))) {
            closeAll();
            co_return;
        }
        buffer.used(*n);
    }
}

// Copies the answer's body to the client. Room is taken once the client can
// take bytes and only for as many as it takes now, and filled with what the
// target has now: a download that stalls, at either end, holds no buffer,
// and one that flows keeps its buffer and moves in large pieces. False once
// the client's reply has been broken off, over a failed read or write.
asio::awaitable<bool> copyAnswerBody(ResponseWriter& w, ClientResponse& answer, bool flushEachWrite) {
    copyBuffer buffer(copyBuffer::bulkInitial, copyBuffer::bulkMaximum, minimumPiece);
    for (bool waitedForClient = false;;) {
        std::size_t room = w.sendRoom();
        if (room < minimumPiece && !waitedForClient) {
            buffer.release();
            co_await w.waitWritable();
            waitedForClient = true;
            continue;
        }
        waitedForClient = false;
        auto space = buffer.space(std::max(room, minimumPiece));
        std::size_t got = 0;
        Result<std::optional<std::size_t>> n = std::optional<std::size_t>();
        while (space.size() - got >= std::min(minimumPiece, space.size())) {
            n = co_await answer.readSomeNow(space + got);
            if (!n || !*n || **n == 0) break;
            got += **n;
            if (answer.lastReadEmptied()) break;
        }
        // A client that cannot take it all at once gets a copy of the rest.
        if (got > 0 && (co_await w.write(std::string_view(buffer.data(), got), [&buffer] { buffer.release(); }) ||
                        (flushEachWrite && co_await w.flush()))) {
            // The client went away; nothing more can reach it.
            w.abort();
            co_return false;
        }
        if (!n) {
            logf("reverse proxy: read error during body copy: {}", errorText(n.error()));
            // What the client has been promised goes out first, so that it
            // sees the target's status and a body cut short, not an empty
            // connection.
            co_await w.flush();
            w.abort();
            co_return false;
        }
        if (*n && **n == 0) co_return true;
        buffer.filled(got);
        if (got == 0) {
            buffer.release();
            co_await answer.waitForData();
        }
    }
}

asio::awaitable<void> switchProtocols(switchedConnection switched) {
    using namespace asio::experimental::awaitable_operators;
    auto& client = switched.client;
    auto& target = switched.target;
    std::string& head = switched.head;
    head += target.buffered;
    auto& conn = *target.conn;
    auto closeAll = [&] {
        boost::system::error_code ignored;
        client.socket.close(ignored);
        closeConnection(conn);
    };
    if (co_await writeToSocket(client.socket, asio::buffer(head)) ||
        (!client.buffered.empty() && co_await writeAll(conn, asio::buffer(client.buffered)))) {
        closeAll();
        co_return;
    }
    // A tunnel may idle for long: it keeps nothing of what was sent first.
    head = std::string();
    target.buffered = std::string();
    client.buffered = std::string();
    auto readClient = [&](asio::mutable_buffer b) -> asio::awaitable<Result<std::size_t>> {
        auto [ec, n] = co_await readSomeNow(client.socket, b);
        if (ec == asio::error::eof) co_return 0;
        if (ec) co_return fail(systemError(ec));
        co_return n;
    };
    auto writeClient = [&](asio::const_buffer b) { return writeToSocket(client.socket, b); };
    auto endClient = [&]() -> asio::awaitable<void> {
        boost::system::error_code ignored;
        client.socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
    };
    auto waitClient = [&]() -> asio::awaitable<void> {
        co_await client.socket.async_wait(tcp::socket::wait_read, useTuple);
    };
    auto waitTarget = [&]() { return waitReadable(conn); };
    auto readTarget = [&](asio::mutable_buffer b) { return readSome(conn, b); };
    auto writeTarget = [&](asio::const_buffer b) { return writeAll(conn, b); };
    auto endTarget = [&]() { return closeWrite(conn); };
    co_await (copyDirection(waitClient, readClient, writeTarget, endTarget, closeAll) &&
              copyDirection(waitTarget, readTarget, writeClient, endClient, closeAll));
    closeAll();
}

// Takes both connections over once the target has switched protocols as
// asked; or answers the client why not, and returns nothing.
asio::awaitable<std::unique_ptr<switchedConnection>> takeSwitchedConnections(const ReverseProxy& proxy,
                                                                             ResponseWriter& w, Request& req,
                                                                             ClientResponse& resp,
                                                                             const std::string& requested) {
    std::string switched = upgradeType(resp.header);
    // Taking a connection over that nobody asked to switch would leave a raw
    // tunnel behind a plain request.
    if (requested.empty()) {
        co_await proxy.errorHandler(w, req, newError("backend switched protocols when no upgrade was requested"));
        co_return nullptr;
    }
    if (!isPrintableASCII(switched)) {
        co_await proxy.errorHandler(w, req, newError("backend tried to switch to invalid protocol " + quote(switched)));
        co_return nullptr;
    }
    if (!equalFoldASCII(requested, switched)) {
        co_await proxy.errorHandler(w, req, newError("backend tried to switch protocol " + quote(switched) +
                                                         " when " + quote(requested) + " was requested"));
        co_return nullptr;
    }
    auto target = co_await resp.takeConnection();
    if (!target) {
        co_await proxy.errorHandler(w, req, target.error());
        co_return nullptr;
    }
    auto client = w.hijack();
    if (!client) {
        closeConnection(*target->conn);
        co_await proxy.errorHandler(w, req, wrapError("hijack", client.error()));
        co_return nullptr;
    }
    co_return std::make_unique<switchedConnection>(
        switchedConnection{std::move(*client), std::move(*target), responseHead(101, resp.header)});
}

}  // namespace

asio::awaitable<void> ReverseProxy::serve(ResponseWriter& w, Request& req, Context ctx) const {
    Transport connections(transport);
    std::exception_ptr thrown;
    try {
        // A tunnel runs once the exchange that set it up has ended: it may
        // idle for long, and holds nothing of the exchange meanwhile.
        if (auto switched = co_await exchange(connections, w, req, std::move(ctx))) {
            co_await switchProtocols(std::move(*switched));
        }
    } catch (...) {
        thrown = std::current_exception();
    }
    // The request body may still be on its way to the target, read from
    // `req`, which ends when this returns: stop it and wait, on every path.
    co_await connections.close();
    if (thrown) std::rethrow_exception(thrown);
}

asio::awaitable<std::unique_ptr<switchedConnection>> ReverseProxy::exchange(Transport& transport, ResponseWriter& w,
                                                                             Request& req, Context ctx) const {
    ClientRequest out = outgoingRequest(req);
    std::string requestedUpgrade;
    if (headerValuesContainToken(req.header, "Connection", "upgrade")) {
        requestedUpgrade = std::string(firstValue(req.header, "Upgrade"));
        if (!isPrintableASCII(requestedUpgrade)) {
            co_await errorHandler(w, req, newError("client tried to switch to invalid protocol " + quote(requestedUpgrade)));
            co_return nullptr;
        }
        out.header.set("Connection", "Upgrade");
        out.header.set("Upgrade", requestedUpgrade);
    }
    rewrite(out, req);
    out.onInformational = [&w](int status, const Fields& fields) -> asio::awaitable<void> {
        co_await w.writeInformational(status, fields);
    };

    auto resp = co_await transport.roundTrip(ctx, out);
    // The request's head has gone out; an answer that waits keeps nothing of it.
    out.header.clear();
    if (!resp) {
        co_await errorHandler(w, req, resp.error());
        co_return nullptr;
    }
    if ((*resp)->status == 101) co_return co_await takeSwitchedConnections(*this, w, req, **resp, requestedUpgrade);

    auto& answer = **resp;
    auto trailers = announcedTrailers(answer.header);
    removeHopByHopHeaders(answer.header);
    for (const auto& f : answer.header) w.header().insert(f.name_string(), f.value());
    if (!trailers.empty()) {
        // Trailers travel only in chunked framing, which a declared length
        // would rule out; an HTTP/2 target may declare both.
        w.header().erase("Content-Length");
        std::string list;
        for (const auto& name : trailers) list += (list.empty() ? "" : ", ") + name;
        w.header().set("Trailer", list);
    }
    w.writeHeader(answer.status);
    bool eventStream = isEventStream(answer.header);
    bool flushEachWrite = eventStream || !answer.contentLength;
    // The client's copy is the one that goes out.
    answer.header.clear();
    // A stream of events should open at once; announced trailers need a chunked reply.
    if (eventStream || !trailers.empty()) co_await w.flush();

    if (!co_await copyAnswerBody(w, answer, flushEachWrite)) co_return nullptr;
    for (const auto& f : answer.trailer) w.trailer().insert(f.name_string(), f.value());
    co_return nullptr;
}

}  // namespace lib::http
