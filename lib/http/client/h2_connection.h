// One HTTP/2 connection to a target, opened over TLS once the target chose
// "h2", carrying the one request of the transport that opened it. nghttp2 is
// the protocol engine; this side feeds it the connection's bytes and sends
// what it queues. Once the answer's headers are in, the body's reader reads
// the connection itself, into its own buffer, so the body is read only as it
// is taken and seldom held at all. A connection carries one stream, so its
// flow control is TCP's: the windows are large enough for a far relay, and
// a slow client leaves the rest of the body in the system's buffers and the
// target's, which it slows, instead of in memory.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/http/client/continue_gate.h"
#include "lib/http/client/exchange.h"
#include "lib/http/client/h2_memory.h"
#include "lib/http/context_watch.h"
#include "lib/http/event.h"
#include "lib/http/client/tls.h"

struct nghttp2_session;

namespace lib::http {

class h2Connection : public openConnection, public std::enable_shared_from_this<h2Connection> {
public:
    h2Connection(const boost::asio::any_io_executor& executor, std::unique_ptr<tlsStream> stream);
    ~h2Connection() override;

    // Sends the request on the connection's stream and returns once the
    // final answer's headers are in; informational answers go to the
    // request's callback as they come.
    boost::asio::awaitable<Result<std::unique_ptr<ClientResponse>>> roundTrip(Context ctx, ClientRequest& req,
                                                                             const TransportOptions& options);

    void close() override;
    boost::asio::awaitable<void> finished() override;

    // For the answer's body: what is there now, or none (waitForBody waits).
    boost::asio::awaitable<Result<std::optional<std::size_t>>> readBodyNow(boost::asio::mutable_buffer buffer,
                                                                         Fields& trailer);
    boost::asio::awaitable<void> waitForBody();

    // How much of the answer's body the target may send ahead of the
    // reader, on the stream and on the connection alike: one stream moves
    // at most this much per round trip, and nghttp2 grows it back once half
    // of it has been taken, so half of it is sized for a relay far away
    // (32 MiB is 640 MiB/s at 50 ms). It is not what memory holds: the
    // connection is read only as the body is taken.
    static constexpr std::int32_t receiveWindow = 64 * 1024 * 1024;
    // Body bytes received and not yet read.
    std::size_t bodyBuffered() const { return body_.size(); }

    // The protocol without the socket, as roundTrip and the loops drive it
    // (and the fuzz target, which plays the target's side): queue the
    // settings and the request's headers; take what nghttp2 has to send
    // (up to about one write); hand it the target's bytes; wait for the
    // final answer's headers.
    Error submit(ClientRequest& req);
    Error takeOutput(std::string& out);
    // How many of the target's bytes nghttp2 took, or none once the
    // connection cannot go on (its stream has then failed). While an
    // informational answer waits to be passed on, nghttp2 is held where the
    // next header block begins: inputHeld() tells, and the rest, even none,
    // is to be handed over again once informationalPending() is false.
    std::optional<std::size_t> receive(std::span<const std::uint8_t> bytes);
    bool inputHeld() const { return inputHeld_; }
    bool informationalPending() const { return informational_.has_value(); }
    // As receive, for bytes read into the body's reader's buffer: the body
    // bytes among them move to its front, `delivered` of them; body bytes
    // that cannot (none do, as nghttp2 hands each payload over where it
    // came) are held as receive holds them.
    bool receiveInPlace(std::span<std::uint8_t> bytes, std::size_t& delivered);
    boost::asio::awaitable<Result<std::unique_ptr<ClientResponse>>> awaitAnswer(Context ctx, ClientRequest& req);

    // nghttp2's callbacks, on the connection's executor.
    int onBeginHeaders(std::int32_t streamID);
    int onHeader(std::int32_t streamID, std::string_view name, std::string_view value);
    int onHeadersEnd(std::int32_t streamID, bool endStream);
    int onData(std::int32_t streamID, const std::uint8_t* data, std::size_t length);
    int onDataEnd(std::int32_t streamID);
    int onStreamClose(std::int32_t streamID, std::uint32_t errorCode);
    int onRequestSent(std::int32_t streamID);
    int onConnectionError(std::uint32_t errorCode);
    long readRequestBody(std::uint8_t* out, std::size_t length, std::uint32_t* flags);

private:
    struct headerBlock {
        int status = 0;
        Fields fields;
        std::size_t bytes = 0;
    };

    // Runs the connection's read and write loops.
    void start();
    boost::asio::awaitable<void> readLoop();
    // Reads what the connection has into `room`: how many bytes, or none
    // once the read has failed the stream.
    boost::asio::awaitable<std::optional<std::size_t>> readSome(boost::asio::mutable_buffer room);
    // As the body's reader: reads what the connection has into its buffer
    // and leaves there the body bytes that came (how many it returns), the
    // frames around them dropped; none when the read would have to wait.
    std::optional<std::size_t> readInPlace(boost::asio::mutable_buffer room);
    boost::asio::awaitable<void> writeLoop();
    boost::asio::awaitable<void> sendBody(BodySource body, std::chrono::steady_clock::duration continueTimeout);
    // Queues what nghttp2 wants sent.
    void flush() { writeWanted_.cancel(); }
    // Wakes whoever waits for the answer.
    void changed() { answerChanged_.cancel(); }
    boost::asio::awaitable<void> waitForChange();
    // Hands over what was read, waiting while an informational answer is
    // passed on: false once the connection cannot go on.
    boost::asio::awaitable<bool> receiveAll(std::span<const std::uint8_t> bytes);
    // Ends the stream with `err` unless it has already ended.
    void failStream(Error err);
    void armHeaderTimeout();
    Error streamError(const Context& ctx) const;

    boost::asio::any_io_executor executor_;
    std::unique_ptr<tlsStream> stream_;
    h2Memory memory_;
    nghttp2_session* session_ = nullptr;
    contextWatch watch_;
    std::int32_t streamID_ = -1;
    Context ctx_;
    bool closed_ = false;
    bool streamClosed_ = false;
    int running_ = 0;
    event stopped_;

    // Sending.
    boost::asio::steady_timer writeWanted_;
    std::string requestChunk_;  // request body bytes, of which nghttp2 has taken the used ones
    std::size_t requestChunkSize_ = 0;
    std::size_t requestChunkUsed_ = 0;
    bool requestBodyEnded_ = false;
    bool requestSent_ = false;  // to its end
    bool requestDeferred_ = false;
    boost::asio::steady_timer requestChunkTaken_;
    boost::asio::cancellation_signal bodyCancel_;
    continueGate gate_;

    // The answer.
    boost::asio::steady_timer answerChanged_;
    // One at a time, as over HTTP/1.1: the next header block is read only
    // once this one has been passed on, however many the target sends.
    std::optional<headerBlock> informational_;
    int informationalCount_ = 0;
    bool inputHeld_ = false;
    // Cancelled once the pending informational answer has been passed on.
    boost::asio::steady_timer informationalTaken_;
    headerBlock receiving_;
    bool final_ = false;
    headerBlock answer_;
    Fields trailer_;
    bool inTrailer_ = false;
    // Received, not yet read: what one read of the connection brought, as
    // the connection is read again only once the reader has emptied it.
    boost::beast::flat_buffer body_;
    // Cancelled when the read loop may read again: the reader took body bytes.
    boost::asio::steady_timer readAgain_;
    // The read loop has ended and the body's reader reads the connection.
    bool readerReads_ = false;
    // The reader's buffer while it reads into it, and the body bytes there.
    std::span<std::uint8_t> inPlace_;
    std::size_t inPlaceUsed_ = 0;
    bool bodyEnded_ = false;
    Error failure_;
    std::chrono::steady_clock::duration headerTimeout_{};
    boost::asio::steady_timer headerTimer_;
    bool headerTimedOut_ = false;
};

}  // namespace lib::http
