#include "lib/http/client/transport.h"

#include <boost/asio/this_coro.hpp>

#include "lib/http/client/gzip_body.h"
#include "lib/http/client/h1_connection.h"
#include "lib/http/client/h2_connection.h"
#include "lib/http/client/tls.h"
#include "lib/net_address.h"
#include "lib/text.h"

namespace lib::http {

namespace asio = boost::asio;
namespace beasthttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// The host of "host:port" or "[v6 address]:port", without brackets.
std::string hostOf(std::string_view address) {
    auto split = splitHostPort(address);
    return split ? split->first : std::string(address);
}


// Whether the transport may ask for gzip itself: not when the caller chose
// encodings, since its bytes must then pass untouched; not for a byte range,
// which would count bytes of the compressed form; not when no body comes.
bool mayAskForGzip(const ClientRequest& req) {
    return firstValue(req.header, "Accept-Encoding").empty() && firstValue(req.header, "Range").empty() &&
           req.method != "HEAD";
}

// The declared length is the header's: a protocol may set `contentLength`
// to 0 from its framing alone, and decoding a body that turns out empty
// costs nothing.
bool hasGzipBody(const ClientRequest& req, const ClientResponse& resp) {
    bool noBody = req.method == "HEAD" || resp.status < 200 || resp.status == 204 || resp.status == 304 ||
                  trimSpace(firstValue(resp.header, "Content-Length")) == "0";
    return !noBody && equalFoldASCII(firstValue(resp.header, "Content-Encoding"), "gzip");
}

}  // namespace

asio::awaitable<Result<targetStream>> Transport::secure(Context ctx, const ClientRequest& req, tcp::socket socket) {
    if (req.scheme != "https") co_return targetStream(std::move(socket));
    // A protocol switch exists only in HTTP/1.1.
    bool upgrade = headerValuesContainToken(req.header, "Connection", "upgrade");
    tlsClientConfig tls{hostOf(req.address), options_.insecureSkipVerify,
                        upgrade ? std::vector<std::string>{"http/1.1"} : std::vector<std::string>{"h2", "http/1.1"},
                        options_.tlsSessions, options_.tlsSessionScope, req.scheme + "://" + req.address};
    auto stream = co_await tlsClientHandshake(std::move(socket), tls, ctx, options_.tlsHandshakeTimeout);
    if (!stream) co_return fail(stream.error());
    co_return targetStream(std::move(*stream));
}

asio::awaitable<Result<std::unique_ptr<ClientResponse>>> Transport::roundTrip(Context ctx, ClientRequest& req) {
    bool askedForGzip = mayAskForGzip(req);
    if (askedForGzip) req.header.set(beasthttp::field::accept_encoding, "gzip");
    auto resp = co_await send(std::move(ctx), req);
    if (resp && askedForGzip && hasGzipBody(req, **resp)) {
        auto& answer = **resp;
        answer.wrapBody([](std::unique_ptr<bodyReader> encoded) { return std::make_unique<gzipBody>(std::move(encoded)); });
        answer.header.erase(beasthttp::field::content_encoding);
        answer.header.erase(beasthttp::field::content_length);
        answer.contentLength.reset();
    }
    co_return resp;
}

asio::awaitable<Result<std::unique_ptr<ClientResponse>>> Transport::send(Context ctx, ClientRequest& req) {
    if (Error ended = ctx.err()) co_return fail(ended);
    auto socket = co_await options_.dial(ctx, req.address);
    if (!socket) co_return fail(socket.error());
    // Small writes (an HTTP/2 window update, say) go out at once instead of
    // waiting for the peer's delayed acknowledgement.
    boost::system::error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);
    auto stream = co_await secure(ctx, req, std::move(*socket));
    if (!stream) co_return fail(stream.error());
    auto* tls = std::get_if<std::unique_ptr<tlsStream>>(&*stream);
    if (tls && negotiatedProtocol(**tls) == "h2") {
        auto conn = std::make_shared<h2Connection>(co_await asio::this_coro::executor, std::move(*tls));
        connections_.push_back(conn);
        co_return co_await conn->roundTrip(std::move(ctx), req, options_);
    }
    auto conn = std::make_shared<clientConnection>(co_await asio::this_coro::executor, std::move(*stream));
    connections_.push_back(conn);
    co_return co_await roundTripH1(std::move(ctx), req, std::move(conn), options_);
}

asio::awaitable<void> Transport::close() {
    for (auto& weak : connections_) {
        if (auto conn = weak.lock()) {
            conn->close();
            co_await conn->finished();
        }
    }
    connections_.clear();
}

}  // namespace lib::http
