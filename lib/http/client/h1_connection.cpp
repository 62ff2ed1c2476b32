#include "lib/http/client/h1_connection.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <tuple>

#include "lib/http/copy_buffer.h"
#include "lib/http/io.h"
#include "lib/http/message_writer.h"

namespace lib::http {

namespace asio = boost::asio;
namespace beasthttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Room for an answer's header, read in one piece.
constexpr std::size_t headerReadSize = 4 * 1024;

clientConnection::clientConnection(const asio::any_io_executor& executor, targetStream s)
    : stream(std::move(s)), gate(executor), bodyWritten(executor), writerDone(executor) {
    // No writer runs yet, so finished() must not block; roundTripH1 puts a fresh, unset event here
    // when it spawns writeBody.
    writerDone.notify();
    // Room for a whole header in one read; a body's reads make room for
    // themselves.
    buffer.reserve(headerReadSize);
    // Bytes that are there are read at once (see readBodyNow); a TLS
    // stream's socket is non-blocking already.
    if (auto* socket = std::get_if<tcp::socket>(&stream)) {
        boost::system::error_code ignored;
        socket->non_blocking(true, ignored);
    }
}

void clientConnection::close() { closeConnection(*this); }

// Waits for writeBody's completion handler, not just for its last write, so the coroutine has
// ended by then. A request without a body returns at once.
asio::awaitable<void> clientConnection::finished() { co_await writerDone.wait(); }

namespace {

// The TCP socket under either kind of stream, so that closing acts on the connection itself
// without a TLS exchange.
tcp::socket& lowestLayer(clientConnection& c) {
    if (auto* tls = std::get_if<std::unique_ptr<tlsStream>>(&c.stream)) return (*tls)->next_layer();
    return std::get<tcp::socket>(c.stream);
}

// Calls op with the concrete stream, so one generic lambda serves both kinds. Both branches must
// give the same return type.
template <class Operation>
auto onStream(clientConnection& c, Operation&& op) {
    if (auto* tls = std::get_if<std::unique_ptr<tlsStream>>(&c.stream)) return op(**tls);
    return op(std::get<tcp::socket>(c.stream));
}

// Picks the error to report. An ended context and an overdue header both close the socket, so the
// failed operation's own code would only show that closing; they are therefore checked before ec.
Error ioError(clientConnection& c, const Context& ctx, const boost::system::error_code& ec, std::string_view what) {
    if (Error ended = ctx.err()) return ended;
    if (c.headerTimedOut) return newError("timeout awaiting response headers");
    // An end inside a message, at the socket or before any message all mean the answer was cut
    // short, and read the same to the caller.
    if (ec == beasthttp::error::partial_message || ec == asio::error::eof || ec == beasthttp::error::end_of_stream) {
        return wrapError(std::string(what), newError("unexpected EOF"));
    }
    return wrapError(std::string(what), systemError(ec));
}

// Builds the request line and fields. Host and the two framing fields are left out of the copied
// header and written from the request itself, so they appear once and match the body that is sent.
std::string requestHead(const ClientRequest& req) {
    std::string head;
    appendRequestLine(head, req.method, req.target);
    appendField(head, "Host", requestHost(req));
    appendFields(head, req.header,
                 {beasthttp::field::host, beasthttp::field::content_length, beasthttp::field::transfer_encoding});
    // A known length of 5 gives "Content-Length: 5"; a body of unknown length is chunked.
    // roundTripH1 derives its chunked flag from the same two tests, and the two must stay in step.
    if (auto length = sentContentLength(req)) appendField(head, "Content-Length", std::to_string(*length));
    else if (hasRequestBody(req)) appendField(head, "Transfer-Encoding", "chunked");
    head += "\r\n";
    return head;
}

template <class Buffers>
asio::awaitable<boost::system::error_code> writeBuffers(clientConnection& c, const Buffers& buffers) {
    // The buffers refer to the caller's memory, which has to live until this completes. Errors
    // come back as a value rather than an exception.
    auto [ec, n] = co_await onStream(c, [&](auto& s) { return asio::async_write(s, buffers, useTuple); });
    co_return ec;
}

Error writeFailure(const boost::system::error_code& ec) { return ec ? systemError(ec) : nullptr; }

// Sends the request body, after "100 Continue" where the request asks for
// it, while the answer is being read.
asio::awaitable<void> writeBody(std::shared_ptr<clientConnection> c, BodySource body, bool chunked,
                                std::chrono::steady_clock::duration continueTimeout) {
    // Cancelled (the connection closed), it ends by the errors of what it
    // waits for, never by throwing. A body that breaks in the bytes already
    // read closes the connection, and so cancels this writer, before it has
    // ever waited: the throw would then come from Asio's own frame around
    // this one, past every handler, and end the process.
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!co_await c->gate.pass(continueTimeout) || c->closed) {
        c->bodyWritten.notify();
        co_return;
    }
    copyBuffer chunk(copyBuffer::waitedInitial, copyBuffer::waitedMaximum);
    for (;;) {
        auto n = co_await body(chunk.space());
        if (!n) {
            c->writeError = wrapError("read request body", n.error());
            closeConnection(*c);
            break;
        }
        if (*n == 0) {
            if (chunked) {
                std::string end = lastChunk({});
                c->writeError = writeFailure(co_await writeBuffers(*c, asio::buffer(end)));
            }
            break;
        }
        auto data = asio::buffer(chunk.data(), *n);
        boost::system::error_code ec;
        if (chunked) {
            chunkFrame frame(data);
            ec = co_await writeBuffers(*c, frame.buffers());
        } else {
            ec = co_await writeBuffers(*c, data);
        }
        if ((c->writeError = writeFailure(ec))) break;
        chunk.used(*n);
    }
    c->bodyWritten.notify();
}

// Completes when the answer's headers are overdue, after closing the
// connection; the wait starts once the request body has been written.
asio::awaitable<void> headerTimeout(std::shared_ptr<clientConnection> c, std::chrono::steady_clock::duration limit) {
    auto executor = co_await asio::this_coro::executor;
    // With no limit set the timer stays at the far end of time, so this coroutine ends only when
    // the header read wins and cancels it.
    asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
    if (limit.count() > 0) {
        co_await c->bodyWritten.wait();
        timer.expires_after(limit);
    }
    auto [ec] = co_await timer.async_wait(useTuple);
    // A cancelled wait means the race is over, and the connection must stay open for the answer's
    // body.
    if (ec) co_return;
    c->headerTimedOut = true;
    closeConnection(*c);
}

// An answer's body as HTTP/1.1 frames it on its connection.
class h1Body : public bodyReader {
public:
    h1Body(std::shared_ptr<clientConnection> conn, Context ctx) : conn_(std::move(conn)), ctx_(std::move(ctx)) {}

    asio::awaitable<Result<std::optional<std::size_t>>> readSomeNow(asio::mutable_buffer buffer,
                                                                    Fields& trailer) override;
    asio::awaitable<void> waitForData() override;
    bool lastReadEmptied() const override { return emptied_; }

private:
    std::shared_ptr<clientConnection> conn_;
    Context ctx_;
    bool emptied_ = false;
};

asio::awaitable<Result<std::optional<std::size_t>>> h1Body::readSomeNow(asio::mutable_buffer buffer, Fields& trailer) {
    auto& c = *conn_;
    if (!c.parser || c.parser->is_done() || buffer.size() == 0) co_return 0;
    auto [ec, got] = onStream(c, [&](auto& s) { return readBodyNow(s, c.buffer, *c.parser, buffer); });
    // A plain socket's body without chunk framing comes byte for byte: fewer
    // bytes than the room means the socket had no more. Over TLS, a read
    // stops at a record's end.
    emptied_ = std::holds_alternative<tcp::socket>(c.stream) && !c.parser->chunked() && got < buffer.size();
    if (ec == asio::error::would_block) co_return std::nullopt;
    if (ec) co_return fail(ioError(c, ctx_, ec, "read response body"));
    // The header's fields moved to the answer: what the parser holds now
    // arrived after the body, which may have ended with this read's bytes.
    if (c.parser->is_done()) {
        for (const auto& f : c.parser->get().base()) trailer.insert(f.name_string(), f.value());
    }
    co_return got;
}

asio::awaitable<void> h1Body::waitForData() {
    auto& c = *conn_;
    if (!c.parser || c.parser->is_done()) co_return;
    // What the connection's buffer holds (if anything) is framing that
    // waits for more: the stream must bring it.
    co_await waitStreamReadable(c);
}

}  // namespace

void closeConnection(clientConnection& c) {
    // Closing happens from several places, among them the context watch, headerTimeout and
    // writeBody. The flag is set before anything else, so a nested or repeated call does nothing.
    if (c.closed) return;
    c.closed = true;
    c.watch.stop();
    // Wakes writeBody wherever it is suspended, be it at the gate, in the body source or in a
    // write, so that writerDone can be notified.
    c.writerCancel.emit(asio::cancellation_type::terminal);
    boost::system::error_code ignored;
    lowestLayer(c).shutdown(tcp::socket::shutdown_both, ignored);
    lowestLayer(c).close(ignored);
}

asio::awaitable<void> waitReadable(clientConnection& c) {
    if (c.buffer.size() > 0) co_return;
    co_await waitStreamReadable(c);
}

asio::awaitable<void> waitStreamReadable(clientConnection& c) {
    if (c.closed) co_return;
    if (auto* tls = std::get_if<std::unique_ptr<tlsStream>>(&c.stream)) {
        co_await (*tls)->async_wait_readable(useTuple);
    } else {
        auto& socket = std::get<tcp::socket>(c.stream);
        acknowledgeAtOnce(socket);
        co_await socket.async_wait(tcp::socket::wait_read, useTuple);
    }
}

asio::awaitable<Result<std::size_t>> readSome(clientConnection& c, asio::mutable_buffer buffer) {
    // Bytes that arrived behind a 101 header sit in the buffer and come before anything on the
    // socket. With 10 held and room for 4, 4 are copied and 6 stay for the next call.
    if (c.buffer.size() > 0) {
        std::size_t n = asio::buffer_copy(buffer, c.buffer.data());
        c.buffer.consume(n);
        co_return n;
    }
    auto [ec, n] = co_await onStream(c, [&](auto& s) { return readSomeNow(s, buffer); });
    // The peer's orderly end is zero bytes, not an error.
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return fail(systemError(ec));
    co_return n;
}

asio::awaitable<Error> writeAll(clientConnection& c, asio::const_buffer data) {
    co_return writeFailure(co_await writeBuffers(c, data));
}

asio::awaitable<void> closeWrite(clientConnection& c) {
    // Over TLS the end is the close_notify alert: a target that waits for
    // the other side to finish learns of it only that way.
    if (auto* tls = std::get_if<std::unique_ptr<tlsStream>>(&c.stream)) co_await (*tls)->async_close_write(useTuple);
    boost::system::error_code ignored;
    lowestLayer(c).shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<Result<std::unique_ptr<ClientResponse>>> roundTripH1(Context ctx, ClientRequest& req,
                                                                    std::shared_ptr<clientConnection> conn,
                                                                    const TransportOptions& options) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    auto* raw = conn.get();
    conn->watch.start(executor, ctx, [raw] { closeConnection(*raw); });

    bool hasBody = hasRequestBody(req);
    bool chunked = hasBody && !sentContentLength(req);
    std::string head = requestHead(req);
    if (auto ec = co_await writeBuffers(*conn, asio::buffer(head))) {
        closeConnection(*conn);
        co_return fail(ioError(*conn, ctx, ec, "write request"));
    }
    if (hasBody) {
        if (expectsContinue(req)) conn->gate.hold();
        conn->writerDone = event(executor);
        asio::co_spawn(executor, writeBody(conn, req.body, chunked, options.expectContinueTimeout),
                       asio::bind_cancellation_slot(conn->writerCancel.slot(),
                                                    [conn](std::exception_ptr) { conn->writerDone.notify(); }));
    } else {
        conn->bodyWritten.notify();
    }

    auto readHeader = [&]() -> asio::awaitable<Result<int>> {
        for (int informational = 0;; ++informational) {
            conn->parser.emplace(maxResponseHeaderBytes);
            if (req.method == "HEAD") conn->parser->skip(true);
            auto [ec, n] = co_await onStream(*conn, [&](auto& s) {
                return beasthttp::async_read_header(s, conn->buffer, *conn->parser, useTuple);
            });
            if (ec) co_return fail(ioError(*conn, ctx, ec, "read response"));
            int status = conn->parser->get().result_int();
            if (status >= 100 && status < 200 && status != 101) {
                if (informational == maxInformationalAnswers) co_return fail(tooManyInformationalAnswers());
                if (status == 100) conn->gate.open();
                if (req.onInformational) co_await req.onInformational(status, conn->parser->get().base());
                continue;
            }
            // 101 is the final answer of an upgrade.
            if (status != 101) {
                if (auto err = finalStatusError(status)) co_return fail(err);
            }
            co_return status;
        }
    };
    auto result = co_await (readHeader() || headerTimeout(conn, options.responseHeaderTimeout));
    Result<int> status = result.index() == 0 ? std::get<0>(std::move(result))
                                             : Result<int>(fail(newError("timeout awaiting response headers")));
    // A final answer came before "100 Continue": the body is not sent.
    conn->gate.drop();
    if (!status) {
        // A failed body write explains more than the read that followed it.
        Error err = conn->writeError && !ctx.err() && !conn->headerTimedOut ? conn->writeError : status.error();
        closeConnection(*conn);
        co_return fail(err);
    }

    auto resp = std::make_unique<ClientResponse>(std::make_unique<h1Body>(conn, ctx), conn);
    resp->status = *status;
    // Moved, not copied: an answer that waits holds its header once.
    resp->header = std::move(conn->parser->get().base());
    if (auto length = conn->parser->content_length()) {
        resp->contentLength = *length;
        // The parser takes a length sent twice, or as a list, when the values
        // agree (and fails the answer when they do not); it goes on as one.
        resp->header.set(beasthttp::field::content_length, std::to_string(*length));
    }
    if (req.method == "HEAD" || *status == 204 || *status == 304) resp->contentLength.reset();
    co_return resp;
}

}  // namespace lib::http
