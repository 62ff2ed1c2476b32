// One request to a target and its answer as the transport's caller sees
// them, whichever protocol carries them. Request and answer bodies are
// streamed; nothing is held whole in memory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/http/client/body_reader.h"
#include "lib/http/headers.h"

namespace lib::http {

// Answer header blocks up to this size are taken, over either protocol.
inline constexpr std::uint32_t maxResponseHeaderBytes = 10 << 20;
// Informational answers taken before the final one, over either protocol:
// a target sends one or two; one that sends more than this sends no answer.
inline constexpr int maxInformationalAnswers = 1000;

struct clientConnection;
class tlsSessionCache;

// A connection a transport opened, as the transport ends it.
class openConnection {
public:
    virtual ~openConnection() = default;
    virtual void close() = 0;
    // Completes once nothing of the connection's is still running, request
    // bodies included.
    virtual boost::asio::awaitable<void> finished() = 0;
};

// Opens a TCP connection to "host:port".
using Dialer = std::function<boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>>(Context, std::string address)>;

// Supplies request body bytes; 0 means the body has ended.
using BodySource = std::function<boost::asio::awaitable<Result<std::size_t>>(boost::asio::mutable_buffer)>;

struct TransportOptions {
    Dialer dial;
    // Accept any certificate from the target (https only).
    bool insecureSkipVerify = false;
    // TLS sessions to resume, shared with other transports; a transport
    // offers only those kept under its own scope (see tlsSessionKey).
    std::shared_ptr<tlsSessionCache> tlsSessions{};
    std::string tlsSessionScope{};
    // Longest wait for the answer's headers once the request has been
    // written; zero means no limit of its own.
    std::chrono::steady_clock::duration responseHeaderTimeout{};
    std::chrono::steady_clock::duration tlsHandshakeTimeout = std::chrono::seconds(10);
    // How long a request with "Expect: 100-continue" waits before it sends
    // its body anyway.
    std::chrono::steady_clock::duration expectContinueTimeout = std::chrono::seconds(1);
};

struct ClientRequest {
    std::string method = "GET";
    std::string scheme = "http";  // "http" or "https"
    std::string address;          // "host:port" to dial; also the Host unless the header sets one
    std::string target = "/";     // path and query as sent on the request line
    Fields header;
    BodySource body;                           // empty: no body
    std::optional<std::uint64_t> contentLength;  // with a body and no length the body is sent chunked
    // Called for each informational (1xx other than 101) answer.
    std::function<boost::asio::awaitable<void>(int status, const Fields&)> onInformational;
};

// How a request is framed, whichever protocol carries it.
// Whether it has body bytes to send (a declared length of 0 has none).
bool hasRequestBody(const ClientRequest& req);
// The length it is sent with: its body's declared length, 0 for a method
// that expects a body and has none, or nothing (a body of unknown length).
std::optional<std::uint64_t> sentContentLength(const ClientRequest& req);
// The Host it names: its "Host" header, or else the address dialled.
std::string_view requestHost(const ClientRequest& req);
// Whether its body waits for "100 Continue".
bool expectsContinue(const ClientRequest& req);

// The target's failure when the status of a final answer cannot be passed
// on (below 200, or above 599), else nothing.
Error finalStatusError(int status);
// The target's failure once it has sent maxInformationalAnswers and more.
Error tooManyInformationalAnswers();

// What a 101 answer leaves behind: the connection and any bytes already
// read past the answer's header.
struct upgradedStream {
    std::shared_ptr<clientConnection> conn;
    std::string buffered;
};

class ClientResponse {
public:
    // `conn`: an HTTP/1.1 answer's connection, closed with the answer unless
    // a protocol switch takes it over.
    explicit ClientResponse(std::unique_ptr<bodyReader> body, std::shared_ptr<clientConnection> conn = nullptr)
        : body_(std::move(body)), conn_(std::move(conn)) {}

    int status = 0;
    Fields header;
    // Filled once the body has been read to its end.
    Fields trailer;
    std::optional<std::uint64_t> contentLength;

    // The next piece of the body, waited for; 0 at its end.
    boost::asio::awaitable<Result<std::size_t>> readSome(boost::asio::mutable_buffer buffer);
    // The next piece that is there now, or none (see bodyReader).
    boost::asio::awaitable<Result<std::optional<std::size_t>>> readSomeNow(boost::asio::mutable_buffer buffer);
    // Completes once the body may have bytes that readSomeNow did not find,
    // or its connection ended or failed (which the next read reports).
    // Waiting this way holds no buffer, so a body that trickles costs little
    // memory between pieces.
    boost::asio::awaitable<void> waitForData();
    // See bodyReader::lastReadEmptied.
    bool lastReadEmptied() const { return body_->lastReadEmptied(); }

    // For a 101 answer: the connection, to be used for the new protocol
    // once the request's body has gone out whole, in its own framing.
    boost::asio::awaitable<Result<upgradedStream>> takeConnection();

    // Reads the body from now on through the reader `wrap` makes of the
    // current one (a decoder, say).
    void wrapBody(const std::function<std::unique_ptr<bodyReader>(std::unique_ptr<bodyReader>)>& wrap);

    ~ClientResponse();

private:
    std::unique_ptr<bodyReader> body_;
    std::shared_ptr<clientConnection> conn_;
};

}  // namespace lib::http
