#include "lib/http/client/exchange.h"

#include <fmt/format.h>

#include "lib/http/client/h1_connection.h"
#include "lib/text.h"

namespace lib::http {

namespace asio = boost::asio;
namespace beasthttp = boost::beast::http;

bool hasRequestBody(const ClientRequest& req) {
    return static_cast<bool>(req.body) && !(req.contentLength && *req.contentLength == 0);
}

std::optional<std::uint64_t> sentContentLength(const ClientRequest& req) {
    // Nothing returned here means a body of unknown length, whereas nothing returned below means
    // no body; hasRequestBody() tells the two apart.
    if (hasRequestBody(req)) return req.contentLength;
    bool expectsBody = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    return expectsBody ? std::optional<std::uint64_t>(0) : std::nullopt;
}

std::string_view requestHost(const ClientRequest& req) {
    auto host = req.header.find(beasthttp::field::host);
    return host != req.header.end() ? std::string_view(host->value()) : std::string_view(req.address);
}

bool expectsContinue(const ClientRequest& req) {
    return equalFoldASCII(firstValue(req.header, "Expect"), "100-continue");
}

Error finalStatusError(int status) {
    if (status >= 200 && status <= 599) return nullptr;
    return newError(fmt::format("invalid final status code {:03}", status));
}

Error tooManyInformationalAnswers() { return newError("too many informational answers"); }

asio::awaitable<Result<std::size_t>> ClientResponse::readSome(asio::mutable_buffer buffer) {
    return body_->readSome(buffer, trailer);
}

asio::awaitable<Result<std::optional<std::size_t>>> ClientResponse::readSomeNow(asio::mutable_buffer buffer) {
    return body_->readSomeNow(buffer, trailer);
}

asio::awaitable<void> ClientResponse::waitForData() { return body_->waitForData(); }

asio::awaitable<Result<upgradedStream>> ClientResponse::takeConnection() {
    if (status != 101 || !conn_) co_return fail(newError("no connection to take over"));
    // A target may switch before it has read the body: the new protocol's
    // bytes follow the body, and would otherwise meet a writer still at work.
    co_await conn_->bodyWritten.wait();
    if (conn_->writeError) co_return fail(conn_->writeError);
    if (conn_->closed) co_return fail(newError("connection closed before the protocol switch"));
    auto data = conn_->buffer.data();
    std::string buffered(static_cast<const char*>(data.data()), data.size());
    conn_->buffer.consume(data.size());
    // A tunnel's bytes pass through copy buffers of its own: the room the
    // answer's head was read into, and the parser, are not kept.
    conn_->buffer.shrink_to_fit();
    conn_->parser.reset();
    upgradedStream up{conn_, std::move(buffered)};
    // The upgraded connection outlives this answer; the caller closes it.
    conn_->watch.stop();
    conn_.reset();
    co_return up;
}

void ClientResponse::wrapBody(const std::function<std::unique_ptr<bodyReader>(std::unique_ptr<bodyReader>)>& wrap) {
    // `wrap` takes ownership of the current reader and must return a non-null one, as later reads
    // dereference body_.
    body_ = wrap(std::move(body_));
}

ClientResponse::~ClientResponse() {
    body_.reset();
    if (conn_) closeConnection(*conn_);
}

}  // namespace lib::http
