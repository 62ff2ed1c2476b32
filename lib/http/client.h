// HTTP client transport to one target, over plain TCP or TLS, with the
// connection opened by a caller-supplied dialler. Over TLS the target may
// pick HTTP/2; otherwise it is spoken to in HTTP/1.1. Request and response
// bodies are streamed; nothing is held whole in memory. A transport keeps no
// idle connections: each response owns its connection and closes it when it
// is dropped or when the transport is closed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/http/body_reader.h"
#include "lib/http/request.h"
#include "lib/http/tls.h"

namespace lib::http {

struct clientConnection;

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

    // The next piece of the body; 0 at its end.
    boost::asio::awaitable<Result<std::size_t>> readSome(boost::asio::mutable_buffer buffer);
    // Completes once the body has bytes to read, or its connection ended or
    // failed (which the next read reports). Waiting this way holds no
    // buffer, so a body that trickles costs little memory between pieces.
    boost::asio::awaitable<void> waitForData();

    // For a 101 answer: the connection, to be used for the new protocol.
    Result<upgradedStream> takeConnection();

    // Reads the body from now on through the reader `wrap` makes of the
    // current one (a decoder, say).
    void wrapBody(const std::function<std::unique_ptr<bodyReader>(std::unique_ptr<bodyReader>)>& wrap);

    ~ClientResponse();

private:
    std::unique_ptr<bodyReader> body_;
    std::shared_ptr<clientConnection> conn_;
};

class Transport {
public:
    explicit Transport(TransportOptions options) : options_(std::move(options)) {}

    // Sends the request and returns once the answer's headers are in. The
    // context bounds everything, the body of the answer included. A request
    // that names no "Accept-Encoding" or "Range" and is not "HEAD" is sent
    // with "Accept-Encoding: gzip" added to its header, and a gzip-encoded
    // answer to it comes back decoded, without "Content-Encoding" and
    // "Content-Length" and with its length unknown. A request
    // body goes on being sent after this returns, until it ends or close()
    // stops it: whatever its source reads from must outlive close().
    boost::asio::awaitable<Result<std::unique_ptr<ClientResponse>>> roundTrip(Context ctx, ClientRequest& req);

    // Closes every connection this transport opened and waits until nothing
    // of theirs is still running, request bodies included.
    boost::asio::awaitable<void> close();

private:
    // Opens a connection for the request and sends it in the protocol the
    // target agrees to.
    boost::asio::awaitable<Result<std::unique_ptr<ClientResponse>>> send(Context ctx, ClientRequest& req);
    // The answer over HTTP/1.1.
    boost::asio::awaitable<Result<std::unique_ptr<ClientResponse>>> roundTripH1(
        Context ctx, ClientRequest& req, std::variant<boost::asio::ip::tcp::socket, std::unique_ptr<tlsStream>> stream);
    // The connection as the request's scheme wants it: TLS for "https".
    boost::asio::awaitable<Result<std::variant<boost::asio::ip::tcp::socket, std::unique_ptr<tlsStream>>>> secure(
        Context ctx, const ClientRequest& req, boost::asio::ip::tcp::socket socket);

    TransportOptions options_;
    std::vector<std::weak_ptr<openConnection>> connections_;
};

// Reading and writing the raw stream of an upgraded connection.
// Completes once a read would find bytes (or the end), holding no buffer.
boost::asio::awaitable<void> waitReadable(clientConnection& conn);
boost::asio::awaitable<Result<std::size_t>> readSome(clientConnection& conn, boost::asio::mutable_buffer buffer);
boost::asio::awaitable<Error> writeAll(clientConnection& conn, boost::asio::const_buffer data);
// Ends the sending direction (TCP half-close, or a TLS close_notify).
boost::asio::awaitable<void> closeWrite(clientConnection& conn);
void closeConnection(clientConnection& conn);

}  // namespace lib::http
