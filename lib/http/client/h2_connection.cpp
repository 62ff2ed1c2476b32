#include "lib/http/client/h2_connection.h"

#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <tuple>

#include "lib/http/bounded_parser.h"
#include "lib/http/headers.h"
#include "lib/http/io.h"
#include "lib/text.h"

namespace lib::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Request header blocks the server side accepted are sent whole.
constexpr std::size_t maxRequestHeaderBytes = 2 << 20;
// Bytes of the connection read, and of request body taken, at a time.
constexpr std::size_t readSize = 16 * 1024;

// Bytes gathered into one write.
constexpr std::size_t writeSize = 64 * 1024;


// Connection-specific headers have no place in HTTP/2.
bool isConnectionSpecific(std::string_view lowerName) {
    return lowerName == "connection" || lowerName == "proxy-connection" || lowerName == "keep-alive" ||
           lowerName == "transfer-encoding" || lowerName == "upgrade" || lowerName == "host" ||
           lowerName == "content-length";
}


h2Connection& connectionOf(void* userData) { return *static_cast<h2Connection*>(userData); }

// nghttp2 calls back into C++ that may throw (an allocation); an exception
// must not cross the C library, so it fails the session instead.
template <class Call>
int guarded(Call call) {
    try {
        return call();
    } catch (...) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
}

nghttp2_session_callbacks* sessionCallbacks() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
            if (frame->hd.type != NGHTTP2_HEADERS) return 0;
            return guarded([&] { return connectionOf(user).onBeginHeaders(frame->hd.stream_id); });
        });
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                      const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* user) {
            // Pushed requests are refused; their headers are not the answer's.
            if (frame->hd.type != NGHTTP2_HEADERS) return 0;
            return guarded([&] {
                return connectionOf(user).onHeader(
                    frame->hd.stream_id, std::string_view(reinterpret_cast<const char*>(name), nameLength),
                    std::string_view(reinterpret_cast<const char*>(value), valueLength));
            });
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
            return guarded([&] {
                bool endStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
                if (frame->hd.type == NGHTTP2_HEADERS) {
                    return connectionOf(user).onHeadersEnd(frame->hd.stream_id, endStream);
                }
                if (frame->hd.type == NGHTTP2_DATA && endStream) return connectionOf(user).onDataEnd(frame->hd.stream_id);
                return 0;
            });
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t streamID, const std::uint8_t* data,
                      std::size_t length, void* user) {
            return guarded([&] { return connectionOf(user).onData(streamID, data, length); });
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, std::int32_t streamID, std::uint32_t errorCode, void* user) {
            return guarded([&] { return connectionOf(user).onStreamClose(streamID, errorCode); });
        });
    nghttp2_session_callbacks_set_on_frame_send_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
            if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
                // nghttp2 ends the connection over something the target sent.
                return guarded([&] { return connectionOf(user).onConnectionError(frame->goaway.error_code); });
            }
            if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
                return guarded([&] { return connectionOf(user).onRequestSent(frame->hd.stream_id); });
            }
            return 0;
        });
    return callbacks;
}

nghttp2_session* newSession(h2Connection* conn, h2Memory& memory) {
    static nghttp2_session_callbacks* callbacks = sessionCallbacks();
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Windows grow back only as the reader takes the body.
    nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_option_set_max_send_header_block_length(option, maxRequestHeaderBytes);
    // A connection carries one request, so our dynamic header table would
    // never be used again; it would only hold memory. (The target's table is
    // left as it is: a target that ignored a smaller one would fail.)
    nghttp2_option_set_max_deflate_dynamic_table_size(option, 0);
    nghttp2_session* session = nullptr;
    int rv = nghttp2_session_client_new3(&session, callbacks, conn, option, memory.allocator());
    nghttp2_option_del(option);
    memory.sessionMade();
    if (rv != 0) throw std::bad_alloc();
    return session;
}

Error protocolError(std::string_view what, long code) {
    return newError("http2: " + std::string(what) + ": " + nghttp2_strerror(static_cast<int>(code)));
}

// The answer's body, read from its stream.
class h2Body : public bodyReader {
public:
    explicit h2Body(std::shared_ptr<h2Connection> conn) : conn_(std::move(conn)) {}
    ~h2Body() override { conn_->close(); }

    asio::awaitable<Result<std::optional<std::size_t>>> readSomeNow(asio::mutable_buffer buffer,
                                                                    Fields& trailer) override {
        return conn_->readBodyNow(buffer, trailer);
    }
    asio::awaitable<void> waitForData() override { return conn_->waitForBody(); }

private:
    std::shared_ptr<h2Connection> conn_;
};

}  // namespace

h2Connection::h2Connection(const asio::any_io_executor& executor, std::unique_ptr<tlsStream> stream)
    : executor_(executor),
      stream_(std::move(stream)),
      session_(newSession(this, memory_)),
      stopped_(executor),
      writeWanted_(executor),
      requestChunkTaken_(executor),
      gate_(executor),
      answerChanged_(executor),
      informationalTaken_(executor),
      body_(receiveWindow),
      readAgain_(executor),
      headerTimer_(executor) {}

h2Connection::~h2Connection() { nghttp2_session_del(session_); }

void h2Connection::start() {
    auto self = shared_from_this();
    auto ended = [self](std::exception_ptr) {
        if (--self->running_ == 0) self->stopped_.notify();
    };
    running_ += 2;
    // The write loop first: the handshake's last flight waits, corked, for
    // the first write, and the read loop's wait would release it alone.
    // The preface, the settings and the request's headers leave with it.
    asio::co_spawn(executor_, writeLoop(), ended);
    asio::co_spawn(executor_, readLoop(), ended);
}

asio::awaitable<void> h2Connection::readLoop() {
    // Once the request is out and its answer's headers are in, the body's
    // reader reads the connection itself, into its own buffer, as it takes
    // the body (see readBody): a connection that carries one answer needs
    // no read-ahead, so a reader that stalls leaves the rest of the window
    // in the system's buffers and the target's, as an HTTP/1.1 answer does.
    while (!closed_ && !(final_ && requestSent_)) {
        // Body bytes that came early (the request is still going out) wait
        // for the reader before more are read.
        if (body_.size() > 0) {
            readAgain_.expires_at(asio::steady_timer::time_point::max());
            co_await readAgain_.async_wait(useTuple);
            continue;
        }
        // Room is taken once there are bytes to read: an idle connection
        // holds none.
        co_await stream_->async_wait_readable(useTuple);
        if (closed_) break;
        auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(readSize);
        auto n = co_await readSome(asio::buffer(buffer.get(), readSize));
        if (!n || !co_await receiveAll(std::span<const std::uint8_t>(buffer.get(), *n))) break;
    }
    if (closed_ || failure_) {
        close();
        co_return;
    }
    readerReads_ = true;
    changed();
}

asio::awaitable<bool> h2Connection::receiveAll(std::span<const std::uint8_t> bytes) {
    for (;;) {
        auto used = receive(bytes);
        if (!used) co_return false;
        if (!inputHeld_) co_return true;
        bytes = bytes.subspan(*used);
        while (informational_ && !closed_) {
            informationalTaken_.expires_at(asio::steady_timer::time_point::max());
            co_await informationalTaken_.async_wait(useTuple);
        }
    }
}

asio::awaitable<std::optional<std::size_t>> h2Connection::readSome(asio::mutable_buffer room) {
    auto [ec, n] = co_await readSomeNow(*stream_, room);
    if (ec) {
        bool ended = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
        failStream(ended ? newError("unexpected EOF") : systemError(ec));
        co_return std::nullopt;
    }
    co_return n;
}

std::optional<std::size_t> h2Connection::readInPlace(asio::mutable_buffer room) {
    // A read takes a whole record, so that no part of one stays decrypted in
    // the TLS layer, which gives its buffer back once it holds nothing: with
    // a smaller buffer, the body goes through the held bytes.
    std::unique_ptr<std::uint8_t[]> whole;
    if (room.size() < readSize) {
        whole = std::make_unique_for_overwrite<std::uint8_t[]>(readSize);
        room = asio::buffer(whole.get(), readSize);
    }
    boost::system::error_code ec;
    std::size_t n = stream_->read_some(room, ec);
    if (ec == asio::error::would_block) return std::nullopt;
    std::size_t delivered = 0;
    bool open = false;
    if (ec) {
        bool ended = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
        failStream(ended ? newError("unexpected EOF") : systemError(ec));
    } else if (whole) {
        open = receive(std::span<const std::uint8_t>(whole.get(), n)).has_value();
    } else {
        open = receiveInPlace(std::span<std::uint8_t>(static_cast<std::uint8_t*>(room.data()), n), delivered);
    }
    if (!open) close();
    return delivered;
}

bool h2Connection::receiveInPlace(std::span<std::uint8_t> bytes, std::size_t& delivered) {
    inPlace_ = bytes;
    inPlaceUsed_ = 0;
    // Once the final answer is in, no informational answer holds the input.
    bool open = receive(bytes).has_value();
    delivered = inPlaceUsed_;
    inPlace_ = {};
    return open;
}

std::optional<std::size_t> h2Connection::receive(std::span<const std::uint8_t> bytes) {
    if (closed_) return std::nullopt;
    inputHeld_ = false;
    auto used = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
    if (used < 0) {
        failStream(protocolError("read response", used));
        return std::nullopt;
    }
    flush();
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        failStream(newError("http2: connection ended"));
        return std::nullopt;
    }
    return static_cast<std::size_t>(used);
}

Error h2Connection::takeOutput(std::string& out) {
    while (out.size() < writeSize) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) return protocolError("send request", n);
        if (n == 0) {
            // Everything queued has been packed and taken.
            memory_.releaseFrameBuffer();
            break;
        }
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    return nullptr;
}

asio::awaitable<void> h2Connection::writeLoop() {
    std::string out;
    while (!closed_) {
        out.clear();
        if (auto err = takeOutput(out)) {
            failStream(err);
            close();
            co_return;
        }
        if (out.empty()) {
            writeWanted_.expires_at(asio::steady_timer::time_point::max());
            co_await writeWanted_.async_wait(useTuple);
            continue;
        }
        auto [ec, written] = co_await asio::async_write(*stream_, asio::buffer(out), useTuple);
        if (ec) {
            failStream(systemError(ec));
            break;
        }
        // Nothing is kept while the connection idles.
        out = std::string();
    }
    close();
}

asio::awaitable<void> h2Connection::sendBody(BodySource body, std::chrono::steady_clock::duration continueTimeout) {
    if (!co_await gate_.pass(continueTimeout)) co_return;
    requestChunk_.resize(readSize);
    while (!closed_ && !streamClosed_) {
        if (requestChunkUsed_ < requestChunkSize_) {
            requestChunkTaken_.expires_at(asio::steady_timer::time_point::max());
            co_await requestChunkTaken_.async_wait(useTuple);
            continue;
        }
        // nghttp2 may ask for body bytes while the next piece is read: it
        // finds none until the read is done.
        requestChunkSize_ = requestChunkUsed_ = 0;
        auto n = co_await body(asio::buffer(requestChunk_));
        if (closed_ || streamClosed_) break;
        if (!n) {
            failStream(wrapError("read request body", n.error()));
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, streamID_, NGHTTP2_CANCEL);
            flush();
            break;
        }
        requestChunkSize_ = *n;
        requestBodyEnded_ = *n == 0;
        if (requestDeferred_) {
            requestDeferred_ = false;
            nghttp2_session_resume_data(session_, streamID_);
        }
        flush();
        if (requestBodyEnded_) break;
    }
    requestChunkSize_ = requestChunkUsed_ = 0;
    requestChunk_ = std::string();
}

long h2Connection::readRequestBody(std::uint8_t* out, std::size_t length, std::uint32_t* flags) {
    std::size_t left = requestChunkSize_ - requestChunkUsed_;
    if (left > 0) {
        std::size_t n = std::min(length, left);
        std::memcpy(out, requestChunk_.data() + requestChunkUsed_, n);
        requestChunkUsed_ += n;
        if (requestChunkUsed_ == requestChunkSize_) requestChunkTaken_.cancel();
        return static_cast<long>(n);
    }
    if (requestBodyEnded_) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
    }
    requestDeferred_ = true;
    requestChunkTaken_.cancel();
    return NGHTTP2_ERR_DEFERRED;
}

int h2Connection::onBeginHeaders(std::int32_t streamID) {
    if (streamID != streamID_) return 0;
    receiving_ = headerBlock{};
    return 0;
}

int h2Connection::onHeader(std::int32_t streamID, std::string_view name, std::string_view value) {
    if (streamID != streamID_) return 0;
    // What a field takes once stored: Beast's entry, holding the name and
    // the value with their framing.
    receiving_.bytes += sizeof(Fields::value_type) + name.size() + value.size() + 4;
    if (!fitsHeaderField(name) || !fitsHeaderField(value) || receiving_.bytes > maxResponseHeaderBytes) {
        failStream(newError("http2: response header too large"));
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (name == ":status") {
        std::from_chars(value.data(), value.data() + value.size(), receiving_.status);
    } else if (name.empty() || name.front() != ':') {
        receiving_.fields.insert(canonicalHeaderKey(name), value);
    }
    // The next block waits, from its first field on, until the informational
    // answer before it has been passed on: nghttp2 stops here.
    if (informational_) {
        inputHeld_ = true;
        return NGHTTP2_ERR_PAUSE;
    }
    return 0;
}

int h2Connection::onHeadersEnd(std::int32_t streamID, bool endStream) {
    if (streamID != streamID_) return 0;
    if (final_) {
        // Headers after the final answer's are its trailer.
        trailer_ = std::move(receiving_.fields);
    } else if (receiving_.status >= 100 && receiving_.status < 200) {
        if (++informationalCount_ > maxInformationalAnswers) {
            failStream(tooManyInformationalAnswers());
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        informational_ = std::move(receiving_);
    } else if (Error err = finalStatusError(receiving_.status)) {
        failStream(wrapError("http2", err));
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    } else {
        answer_ = std::move(receiving_);
        final_ = true;
        headerTimer_.cancel();
        // A final answer came before "100 Continue": the body is not sent.
        gate_.drop();
    }
    if (endStream) bodyEnded_ = true;
    changed();
    return 0;
}

int h2Connection::onData(std::int32_t streamID, const std::uint8_t* data, std::size_t length) {
    if (streamID != streamID_) return 0;
    // Read into the reader's buffer: the frames' bytes are there, and each
    // payload moves to the front, behind the payloads before it. Once one
    // goes elsewhere, the rest follow it, in order.
    std::less<const std::uint8_t*> before;
    if (body_.size() == 0 && !inPlace_.empty() && !before(data, inPlace_.data() + inPlaceUsed_) &&
        !before(inPlace_.data() + inPlace_.size(), data + length)) {
        std::memmove(inPlace_.data() + inPlaceUsed_, data, length);
        inPlaceUsed_ += length;
        return 0;
    }
    // What one read brought (the read loop waits until this is empty);
    // nghttp2 holds the target to the window, which is the buffer's limit.
    auto room = body_.prepare(length);
    std::memcpy(room.data(), data, length);
    body_.commit(length);
    changed();
    return 0;
}

int h2Connection::onDataEnd(std::int32_t streamID) {
    if (streamID != streamID_) return 0;
    bodyEnded_ = true;
    changed();
    return 0;
}

int h2Connection::onStreamClose(std::int32_t streamID, std::uint32_t errorCode) {
    if (streamID != streamID_) return 0;
    streamClosed_ = true;
    requestChunkTaken_.cancel();
    if (errorCode != NGHTTP2_NO_ERROR) {
        failStream(newError(std::string("http2: stream reset: ") + nghttp2_http2_strerror(errorCode)));
    } else {
        failStream(newError("unexpected EOF"));
    }
    return 0;
}

int h2Connection::onConnectionError(std::uint32_t errorCode) {
    failStream(newError(std::string("http2: connection error: ") + nghttp2_http2_strerror(errorCode)));
    return 0;
}

int h2Connection::onRequestSent(std::int32_t streamID) {
    if (streamID != streamID_) return 0;
    requestSent_ = true;
    armHeaderTimeout();
    return 0;
}

void h2Connection::armHeaderTimeout() {
    if (final_ || headerTimeout_.count() <= 0) return;
    headerTimer_.expires_after(headerTimeout_);
    headerTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || self->final_) return;
        self->headerTimedOut_ = true;
        self->failStream(newError("timeout awaiting response headers"));
        self->close();
    });
}

void h2Connection::failStream(Error err) {
    // An answer read to its end stays whole, whatever befalls the
    // connection afterwards.
    if (failure_ || (final_ && bodyEnded_)) return;
    failure_ = std::move(err);
    changed();
}

Error h2Connection::streamError(const Context& ctx) const {
    if (Error ended = ctx.err()) return ended;
    if (headerTimedOut_) return newError("timeout awaiting response headers");
    return failure_ ? failure_ : newError("http2: connection closed");
}

asio::awaitable<void> h2Connection::waitForChange() {
    answerChanged_.expires_at(asio::steady_timer::time_point::max());
    co_await answerChanged_.async_wait(useTuple);
}

void h2Connection::close() {
    if (closed_) return;
    closed_ = true;
    failStream(newError("http2: connection closed"));
    watch_.stop();
    bodyCancel_.emit(asio::cancellation_type::terminal);
    writeWanted_.cancel();
    requestChunkTaken_.cancel();
    headerTimer_.cancel();
    readAgain_.cancel();
    informationalTaken_.cancel();
    gate_.drop();
    changed();
    boost::system::error_code ignored;
    stream_->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream_->next_layer().close(ignored);
}

asio::awaitable<void> h2Connection::finished() {
    if (running_ > 0) co_await stopped_.wait();
}

asio::awaitable<Result<std::unique_ptr<ClientResponse>>> h2Connection::roundTrip(Context ctx, ClientRequest& req,
                                                                                 const TransportOptions& options) {
    headerTimeout_ = options.responseHeaderTimeout;
    ctx_ = ctx;
    watch_.start(executor_, ctx, [this] { close(); });
    if (Error err = submit(req)) {
        close();
        co_return fail(err);
    }
    // Started once the request is queued, so that the connection preface,
    // the settings and the request's headers leave in one write.
    start();
    if (hasRequestBody(req)) {
        if (expectsContinue(req)) gate_.hold();
        auto self = shared_from_this();
        ++running_;
        asio::co_spawn(executor_, sendBody(std::move(req.body), options.expectContinueTimeout),
                       asio::bind_cancellation_slot(bodyCancel_.slot(), [self](std::exception_ptr) {
                           if (--self->running_ == 0) self->stopped_.notify();
                       }));
    }
    flush();
    co_return co_await awaitAnswer(ctx, req);
}

Error h2Connection::submit(ClientRequest& req) {
    std::array<nghttp2_settings_entry, 2> settings{{
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, receiveWindow},
    }};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, receiveWindow);

    std::vector<std::pair<std::string, std::string>> headers{
        {":method", req.method},
        {":scheme", req.scheme},
        {":authority", std::string(requestHost(req))},
        {":path", req.target},
    };
    for (const auto& f : req.header) {
        std::string name = toLowerASCII(f.name_string());
        if (isConnectionSpecific(name)) continue;
        // "te" may only ask for trailers.
        if (name == "te" && !equalFoldASCII(trimSpace(f.value()), "trailers")) continue;
        headers.emplace_back(std::move(name), std::string(f.value()));
    }
    if (auto length = sentContentLength(req)) headers.emplace_back("content-length", std::to_string(*length));

    std::vector<nghttp2_nv> nv;
    nv.reserve(headers.size());
    for (auto& [name, value] : headers) {
        nv.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                      name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = this;
    provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* out, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
        return static_cast<h2Connection*>(source->ptr)->readRequestBody(out, length, flags);
    };
    streamID_ = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(),
                                       hasRequestBody(req) ? &provider : nullptr, this);
    if (streamID_ < 0) return protocolError("write request", streamID_);
    return nullptr;
}

asio::awaitable<Result<std::unique_ptr<ClientResponse>>> h2Connection::awaitAnswer(Context ctx, ClientRequest& req) {
    for (;;) {
        // Each is passed on before the next is read, unless the exchange
        // has ended meanwhile: its deadline, the client's going away or a
        // failure end a flood of them at once.
        if (informational_ && !failure_ && !closed_) {
            if (informational_->status == 100) gate_.open();
            if (req.onInformational) co_await req.onInformational(informational_->status, informational_->fields);
            informational_.reset();
            informationalTaken_.cancel();
            continue;
        }
        if (final_) break;
        if (failure_ || closed_) {
            Error err = streamError(ctx);
            close();
            co_return fail(err);
        }
        co_await waitForChange();
    }

    auto resp = std::make_unique<ClientResponse>(std::make_unique<h2Body>(shared_from_this()));
    resp->status = answer_.status;
    resp->header = std::move(answer_.fields);
    std::uint64_t length = 0;
    auto declared = trimSpace(firstValue(resp->header, "Content-Length"));
    auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
    if (!declared.empty() && ec == std::errc() && end == declared.data() + declared.size()) resp->contentLength = length;
    else if (bodyEnded_ && body_.size() == 0) resp->contentLength = 0;
    if (req.method == "HEAD" || resp->status == 204 || resp->status == 304) resp->contentLength.reset();
    co_return resp;
}

asio::awaitable<Result<std::optional<std::size_t>>> h2Connection::readBodyNow(asio::mutable_buffer buffer,
                                                                              Fields& trailer) {
    for (;;) {
        std::size_t n = 0;
        if (body_.size() > 0) {
            n = asio::buffer_copy(buffer, body_.data());
            body_.consume(n);
            // A drained body gives its room back, as a slow reader may
            // leave it drained for long.
            if (body_.size() == 0) body_.shrink_to_fit();
            readAgain_.cancel();
        } else if (readerReads_ && !bodyEnded_ && !failure_) {
            auto got = readInPlace(buffer);
            if (!got) co_return std::nullopt;
            n = *got;
            // Frames without body bytes may ask for an answer, or end the
            // connection over a fault: the write loop, woken first, sends
            // it and fails the stream, before this reads again.
            if (n == 0) co_await asio::post(executor_, asio::use_awaitable);
        }
        if (n > 0) {
            nghttp2_session_consume(session_, streamID_, n);
            flush();
            co_return n;
        }
        if (body_.size() > 0) continue;
        if (bodyEnded_) {
            for (const auto& f : trailer_) trailer.insert(f.name_string(), f.value());
            trailer_.clear();
            co_return 0;
        }
        if (failure_) co_return fail(wrapError("read response body", streamError(ctx_)));
        // Until the read loop hands the connection over, it brings the body.
        if (!readerReads_) co_return std::nullopt;
    }
}

asio::awaitable<void> h2Connection::waitForBody() {
    if (body_.size() > 0 || bodyEnded_ || failure_) co_return;
    if (!readerReads_) {
        co_await waitForChange();
        co_return;
    }
    // What the last read asked to send goes first: a stream reset over a
    // fault fails the stream once it is sent, and no byte from the target
    // would then come to end the wait.
    co_await asio::post(executor_, asio::use_awaitable);
    if (failure_ || closed_) co_return;
    co_await stream_->async_wait_readable(useTuple);
}

}  // namespace lib::http
