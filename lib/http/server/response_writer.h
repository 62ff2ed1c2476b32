// The reply side of one exchange. Handlers set headers, pick a status and
// write the body; the writer decides the framing:
//  - a reply that is complete when the handler returns goes out with a
//    Content-Length,
//  - a reply that is flushed or outgrows the buffer before then is sent
//    chunked (HTTP/1.1) or delimited by closing the connection (HTTP/1.0),
//  - a handler may instead take the connection over (protocol upgrades).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/http/message_writer.h"
#include "lib/http/server/request.h"

namespace lib::http {

// The connection handed over by ResponseWriter::hijack: the socket and the
// bytes the server had already read past the request.
struct hijackedConnection {
    boost::asio::ip::tcp::socket socket;
    std::string buffered;
};

class ResponseWriter {
public:
    ResponseWriter(std::shared_ptr<detail::connection> conn, const Request& request);

    // Headers to send; once the header went out it is empty, and changes
    // have no effect.
    Fields& header() { return header_; }
    // Trailer fields sent after a chunked body. Announce them in "Trailer".
    Fields& trailer() { return trailer_; }

    // Picks the final status; later calls are ignored. Nothing is sent yet.
    void writeHeader(int status);

    // Appends body bytes; they go out once enough has gathered or on flush.
    // A large piece goes out at once; if the client cannot take all of it,
    // what is left is copied and `beforeWait` is called before the wait, so
    // that the caller's buffer is free while the client takes its time.
    boost::asio::awaitable<Error> write(std::string_view data, std::function<void()> beforeWait = nullptr);
    // Sends the header and everything written so far.
    boost::asio::awaitable<Error> flush();
    // Completes once the client's connection takes bytes again (or has
    // failed, which the next write reports): a copy that waits here before
    // it reads holds no buffer while the client reads nothing.
    boost::asio::awaitable<void> waitWritable();
    // How many bytes the client's connection takes now without waiting, by
    // the system's count: the bytes' share of its send buffer, less what
    // waits in it. A copy reads no more than this, so that what it read does
    // not wait in its buffer while the client reads nothing. Unbounded once
    // the connection has failed, so that the next write reports it.
    std::size_t sendRoom() const;
    // Sends an informational (1xx) answer at once; not to HTTP/1.0 clients,
    // and "100 Continue" at most once per request.
    boost::asio::awaitable<Error> writeInformational(int status, const Fields& fields);

    // Takes the connection over. Only possible before anything was sent.
    Result<hijackedConnection> hijack();

    // Ends the reply; called by the server after the handler returns.
    boost::asio::awaitable<Error> finish();

    // Makes the server close the connection after this reply.
    void closeAfterReply() { closeAfter_ = true; }
    // Drops the connection at once, without ending the reply: the client
    // sees a cut-off answer.
    void abort();

    bool keepAlive() const { return !closeAfter_ && state_ != replyState::failed && state_ != replyState::aborted; }
    bool hijacked() const { return state_ == replyState::hijacked; }

private:
    // The life of a reply. It moves only forward: from nothingSent through a
    // body state to finished; a write failure or an abort ends it early, and
    // only a reply that has sent nothing can be hijacked.
    enum class replyState {
        nothingSent,  // status and header may still change
        body,         // header sent; the body is delimited by its length or by closing
        chunkedBody,  // header sent; the body goes out in chunks
        finished,     // the reply is complete
        failed,       // a write failed; writeError_ says why
        aborted,      // the connection was dropped mid-reply
        hijacked,     // a handler took the connection over
    };

    bool bodyAllowed() const;
    std::string headerBlock(bool final);
    // Sends what is buffered.
    boost::asio::awaitable<Error> send(bool final);
    // Sends the header if not yet sent, then `body`, framed as the reply is.
    boost::asio::awaitable<Error> sendBody(bool final, std::string_view body,
                                           std::function<void()> beforeWait = nullptr);

    std::shared_ptr<detail::connection> conn_;
    bool head_;
    unsigned version_;
    Fields header_;
    Fields trailer_;
    int status_ = 0;
    std::string pending_;
    std::uint64_t bodyBytes_ = 0;
    std::optional<std::uint64_t> declaredLength_;
    replyState state_ = replyState::nothingSent;
    // Decided apart from the reply's state: by the handler, the request, or
    // a body that cannot be delimited otherwise.
    bool closeAfter_ = false;
    Error writeError_;
};

}  // namespace lib::http
