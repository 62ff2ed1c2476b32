// TLS for connections to targets: the system's trusted roots, the target
// checked as a host name or an IP address against the certificate's subject
// alternative names (never its common name), or no verification at all when
// the caller says so.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"

namespace lib::http {

using tlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// The handshake failed because the peer's certificate was refused: unknown
// authority, invalid (expired, not yet valid, wrong usage, ...) or issued for
// another host.
class certificateError : public errorValue {
public:
    explicit certificateError(long verifyResult) : verifyResult_(verifyResult) {}
    std::string text() const override;
    long verifyResult() const { return verifyResult_; }

private:
    long verifyResult_;
};

struct tlsClientConfig {
    std::string host;  // name or IP address literal (no brackets) the certificate must match
    bool insecureSkipVerify = false;
    std::vector<std::string> alpn;  // protocols to offer, most wanted first
};

// The protocol the peer chose from those offered by ALPN, or "" when it chose none.
std::string negotiatedProtocol(tlsStream& stream);

// Runs the client handshake over a connected socket. The handshake ends
// with "tls handshake timeout" after `limit`, or with ctx's error once ctx ends.
boost::asio::awaitable<Result<std::unique_ptr<tlsStream>>> tlsClientHandshake(boost::asio::ip::tcp::socket socket,
                                                                              const tlsClientConfig& config,
                                                                              Context ctx,
                                                                              std::chrono::steady_clock::duration limit);

}  // namespace lib::http
