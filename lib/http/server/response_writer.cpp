#include "lib/http/server/response_writer.h"

#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <charconv>
#include <ctime>

#include "lib/http/server/connection.h"
#include "lib/http/io.h"
#include "lib/http/message_writer.h"

namespace lib::http {
namespace {

// Writes are gathered up to this size before they go out.
constexpr std::size_t bufferSize = 4096;

std::string httpDate() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return std::string(buf, n);
}

std::optional<std::uint64_t> declaredLength(const Fields& header) {
    auto declared = header.find(boost::beast::http::field::content_length);
    if (declared == header.end()) return std::nullopt;
    std::uint64_t n = 0;
    auto v = declared->value();
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
    return n;
}

// An outcome known at once, for a caller that awaits one.
boost::asio::awaitable<Error> ready(Error err) { co_return err; }

}  // namespace

ResponseWriter::ResponseWriter(std::shared_ptr<detail::connection> conn, const Request& request)
    : conn_(std::move(conn)), head_(request.method == "HEAD"), version_(request.version) {}

void ResponseWriter::writeHeader(int status) {
    if (status_ == 0) status_ = status;
}

bool ResponseWriter::bodyAllowed() const {
    int s = status_ == 0 ? 200 : status_;
    return !(s < 200 || s == 204 || s == 304);
}

std::string ResponseWriter::headerBlock(bool final) {
    bool chunked = false;
    if (status_ == 0) status_ = 200;
    if (header_.find(boost::beast::http::field::date) == header_.end()) {
        header_.set(boost::beast::http::field::date, httpDate());
    }
    declaredLength_ = declaredLength(header_);
    if (!bodyAllowed()) {
        header_.erase(boost::beast::http::field::transfer_encoding);
    } else if (!declaredLength_ && header_.find(boost::beast::http::field::transfer_encoding) == header_.end()) {
        if (final && (!head_ || bodyBytes_ > 0)) {
            header_.set(boost::beast::http::field::content_length, std::to_string(bodyBytes_));
        } else if (!final && version_ == 11) {
            header_.set(boost::beast::http::field::transfer_encoding, "chunked");
            // A reply to HEAD announces its framing but sends no body.
            chunked = !head_;
        } else if (!final) {
            closeAfter_ = true;
        }
    }
    if (closeAfter_) header_.set(boost::beast::http::field::connection, "close");
    state_ = chunked ? replyState::chunkedBody : replyState::body;
    std::string head = responseHead(status_, header_);
    // Later changes have no effect, so a reply whose body waits for its
    // client does not keep the fields.
    header_.clear();
    return head;
}

boost::asio::awaitable<Error> ResponseWriter::send(bool final) {
    Error err = co_await sendBody(final, pending_);
    // Its memory too: a reply that trickles holds nothing between pieces.
    std::string().swap(pending_);
    co_return err;
}

boost::asio::awaitable<Error> ResponseWriter::sendBody(bool final, std::string_view body,
                                                       std::function<void()> beforeWait) {
    if (writeError_) co_return writeError_;
    if (state_ == replyState::aborted || state_ == replyState::hijacked) {
        co_return newError("http: connection has been taken over");
    }
    if (state_ == replyState::finished) co_return newError("http: reply already finished");
    std::string head;
    if (state_ == replyState::nothingSent) head = headerBlock(final);
    bool chunked = state_ == replyState::chunkedBody;
    chunkFrame chunk(boost::asio::buffer(body));
    bufferList buffers;
    if (!head.empty()) buffers.push_back(boost::asio::buffer(head));
    if (!body.empty()) {
        if (chunked) {
            auto framed = chunk.buffers();
            buffers.insert(buffers.end(), framed.begin(), framed.end());
        } else {
            buffers.push_back(boost::asio::buffer(body));
        }
    }
    std::string tail;
    if (final && chunked) {
        tail = lastChunk(trailer_);
        buffers.push_back(boost::asio::buffer(tail));
    }
    if (buffers.empty()) co_return nullptr;
    auto ec = co_await sendAll(conn_->socket, std::move(buffers), std::move(beforeWait));
    if (ec) {
        state_ = replyState::failed;
        writeError_ = systemError(ec);
        co_return writeError_;
    }
    co_return nullptr;
}

boost::asio::awaitable<Error> ResponseWriter::write(std::string_view data, std::function<void()> beforeWait) {
    // Not a coroutine itself: a body copy that waits for a slow client then
    // holds the send's frame alone, not this one around it as well.
    if (status_ == 0) status_ = 200;
    if (!bodyAllowed()) return ready(newError("http: request method or response status code does not allow body"));
    auto limit = state_ == replyState::nothingSent ? declaredLength(header_) : declaredLength_;
    if (limit && bodyBytes_ + data.size() > *limit) {
        return ready(newError("http: wrote more than the declared Content-Length"));
    }
    bodyBytes_ += data.size();
    if (head_) return ready(nullptr);
    // A large piece goes out as it is, with no copy into the buffer, which
    // then never grows past the size of small pieces gathered.
    if (pending_.empty() && data.size() >= bufferSize) return sendBody(false, data, std::move(beforeWait));
    pending_.append(data);
    if (pending_.size() >= bufferSize) return send(false);
    return ready(nullptr);
}

boost::asio::awaitable<Error> ResponseWriter::flush() { co_return co_await send(false); }

boost::asio::awaitable<void> ResponseWriter::waitWritable() {
    if (state_ == replyState::aborted || state_ == replyState::hijacked || state_ == replyState::failed) co_return;
    co_await conn_->socket.async_wait(boost::asio::ip::tcp::socket::wait_write, useTuple);
}

std::size_t ResponseWriter::sendRoom() const {
    constexpr std::size_t unbounded = static_cast<std::size_t>(-1);
    if (state_ == replyState::aborted || state_ == replyState::hijacked || state_ == replyState::failed) return unbounded;
    // Both counts in one call: a copy asks before every piece. What waits is
    // counted with the system's overhead, a little more than its bytes.
    std::uint32_t counts[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof counts;
    if (::getsockopt(conn_->socket.native_handle(), SOL_SOCKET, SO_MEMINFO, counts, &length) != 0) return unbounded;
    std::size_t size = counts[SK_MEMINFO_SNDBUF], queued = counts[SK_MEMINFO_WMEM_QUEUED];
    // The system counts its own overhead in the send buffer's size, which it
    // doubles for that when one is set: half of it is for the bytes.
    return size / 2 > queued ? size / 2 - queued : 0;
}

boost::asio::awaitable<Error> ResponseWriter::writeInformational(int status, const Fields& fields) {
    if (writeError_) co_return writeError_;
    if (state_ != replyState::nothingSent) co_return newError("http: informational answer after the header");
    // HTTP/1.0 knows no informational answers.
    if (version_ < 11) co_return nullptr;
    // A client is invited to send its body once, whether the server's own
    // body read or a target's answer says so first.
    if (status == 100) {
        if (conn_->continueSent) co_return nullptr;
        conn_->continueSent = true;
    }
    std::string block = responseHead(status, fields);
    auto [ec, n] = co_await boost::asio::async_write(conn_->socket, boost::asio::buffer(block), useTuple);
    if (ec) {
        state_ = replyState::failed;
        writeError_ = systemError(ec);
    }
    co_return writeError_;
}

Result<hijackedConnection> ResponseWriter::hijack() {
    if (state_ != replyState::nothingSent) {
        return fail(newError("http: connection cannot be taken over after the reply started"));
    }
    state_ = replyState::hijacked;
    detail::stopDisconnectWatch(*conn_);
    conn_->hijacked = true;
    auto data = conn_->buffer.data();
    std::string buffered(static_cast<const char*>(data.data()), data.size());
    conn_->buffer.consume(data.size());
    return hijackedConnection{std::move(conn_->socket), std::move(buffered)};
}

void ResponseWriter::abort() {
    if (state_ == replyState::hijacked) return;
    state_ = replyState::aborted;
    boost::system::error_code ignored;
    conn_->socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    conn_->socket.close(ignored);
}

boost::asio::awaitable<Error> ResponseWriter::finish() {
    if (state_ != replyState::nothingSent && state_ != replyState::body && state_ != replyState::chunkedBody) {
        co_return writeError_;
    }
    auto limit = state_ == replyState::nothingSent ? declaredLength(header_) : declaredLength_;
    if (limit && bodyBytes_ < *limit && !head_) closeAfter_ = true;
    Error err = co_await send(true);
    if (!err) state_ = replyState::finished;
    co_return err;
}

}  // namespace lib::http
