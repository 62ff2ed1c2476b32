// TLS for connections to targets: the system's trusted roots, the target
// checked as a host name or an IP address against the certificate's subject
// alternative names (never its common name), or no verification at all when
// the caller says so.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/append.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/http/client/tls_session_cache.h"

namespace lib::http {

// A TLS connection on a TCP socket. OpenSSL reads and writes the
// (non-blocking) socket itself and the stream waits for the socket's
// readiness in between, so no bytes pass through buffers of the stream's
// own: what a connection holds is OpenSSL's record buffers, which it gives
// back whenever they are empty. One read and one write may run at once.
class tlsStream {
public:
    using executor_type = boost::asio::any_io_executor;

    tlsStream(boost::asio::ip::tcp::socket socket, SSL_CTX* context);
    ~tlsStream();
    tlsStream(const tlsStream&) = delete;
    tlsStream& operator=(const tlsStream&) = delete;

    // Offers the key's kept session, if any, and keeps every session this
    // connection yields (a TLS 1.3 ticket may come long after the handshake)
    // under the key for the next connection.
    void resumeWith(std::shared_ptr<tlsSessionCache> cache, tlsSessionKey key);
    // Whether the handshake resumed a session instead of a full one.
    bool resumed() const { return SSL_session_reused(ssl_) == 1; }
    // Forgets the offered session after a failed handshake.
    void forgetSession();
    // The client contexts' new-session callback: keeps the session where
    // the connection's resumeWith() said.
    static int keepNewSession(SSL* ssl, SSL_SESSION* session);

    executor_type get_executor() { return socket_.get_executor(); }
    boost::asio::ip::tcp::socket& next_layer() { return socket_; }
    SSL* native_handle() { return ssl_; }

    // The client handshake.
    template <class Token>
    auto async_handshake(Token&& token) {
        return run(
            [this](SSL* ssl, std::size_t&) {
                holdWrites();
                return SSL_do_handshake(ssl);
            },
            std::forward<Token>(token));
    }
    // Fails with asio::error::eof after the peer's close_notify, and with
    // asio::ssl::error::stream_truncated when the connection ends without it.
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        auto buffer = firstBuffer<boost::asio::mutable_buffer>(buffers);
        return run(
            [this, buffer](SSL* ssl, std::size_t& n) {
                releaseWrites();
                return SSL_read_ex(ssl, buffer.data(), buffer.size(), &n);
            },
            std::forward<Token>(token));
    }
    // Reads what can be had without waiting: decrypted bytes held, or a
    // record the socket already has. Fails with would_block where a read
    // would have to wait; otherwise as async_read_some.
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        auto buffer = firstBuffer<boost::asio::mutable_buffer>(buffers);
        ec = {};
        if (!socket_.is_open()) {
            ec = boost::asio::error::bad_descriptor;
            return 0;
        }
        std::size_t n = 0;
        releaseWrites();
        beforeCall();
        if (outcome(SSL_read_ex(ssl_, buffer.data(), buffer.size(), &n), ec) != next::done) {
            ec = boost::asio::error::would_block;
        }
        return n;
    }
    // The form Beast's reading functions require beside the one above;
    // this code calls only that one.
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        boost::system::error_code ec;
        std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        auto buffer = firstBuffer<boost::asio::const_buffer>(buffers);
        return run(
            [this, buffer](SSL* ssl, std::size_t& n) {
                int result = SSL_write_ex(ssl, buffer.data(), buffer.size(), &n);
                releaseWrites();
                return result;
            },
            std::forward<Token>(token));
    }
    // Ends this side's writing with the close_notify alert. Its own end is
    // not awaited: the peer's bytes may still be read until it ends too.
    template <class Token>
    auto async_close_write(Token&& token) {
        return run(
            [](SSL* ssl, std::size_t&) {
                // 0: the alert went out, and the peer's has not come.
                int result = SSL_shutdown(ssl);
                return result == 0 ? 1 : result;
            },
            std::forward<Token>(token));
    }
    // Completes once a read would find bytes (or the end, or an error)
    // without holding a buffer meanwhile: decrypted bytes already held, or
    // the socket readable.
    template <class Token>
    auto async_wait_readable(Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(
            [this, started = false](auto& self, boost::system::error_code ec = {}) mutable {
                if (started) return self.complete(ec);
                started = true;
                releaseWrites();
                // Bytes OpenSSL read ahead count too, unless it last asked
                // the socket for more: they would never wake a wait on it.
                if (SSL_pending(ssl_) > 0 || (SSL_has_pending(ssl_) && !wantsSocket_) || !socket_.is_open()) {
                    return boost::asio::post(socket_.get_executor(), boost::asio::append(std::move(self), ec));
                }
                socket_.async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(self));
            },
            token, socket_);
    }

private:
    template <class Buffer, class Buffers>
    static Buffer firstBuffer(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            if (Buffer b(*it); b.size() > 0) return b;
        }
        return Buffer();
    }

    // The outcome of a call that returned `result`: whether to wait for the
    // socket to turn readable or writable and call again, or the error.
    // Before each call, the thread's record of earlier errors is cleared.
    enum class next { done, waitRead, waitWrite };
    static void beforeCall();
    next outcome(int result, boost::system::error_code& ec);
    // The handshake's last flight (the client's Finished) and the first
    // request leave in one segment: the socket holds what the handshake
    // writes until the stream waits for the peer or has written the next
    // data. Nothing is held past a wait, so nothing waits for a timer.
    void holdWrites();
    void releaseWrites();

    // Runs `call` (an SSL_* function on this connection) until it completes,
    // waiting for the socket's readiness between tries.
    template <class Call, class Token>
    auto run(Call call, Token&& token) {
        enum class step { first, waiting, finishing };
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            [this, call, at = step::first, n = std::size_t{0}](auto& self, boost::system::error_code ec = {}) mutable {
                if (at == step::finishing) return self.complete(ec, n);
                // A closed socket's descriptor may already belong to
                // another connection: OpenSSL must not touch it.
                if (!ec && !socket_.is_open()) ec = boost::asio::error::bad_descriptor;
                if (!ec) {
                    n = 0;
                    beforeCall();
                    switch (outcome(call(ssl_, n), ec)) {
                        case next::waitRead:
                            at = step::waiting;
                            return socket_.async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(self));
                        case next::waitWrite:
                            at = step::waiting;
                            return socket_.async_wait(boost::asio::ip::tcp::socket::wait_write, std::move(self));
                        case next::done:
                            break;
                    }
                }
                if (at == step::waiting) return self.complete(ec, n);
                // Done without waiting: the caller hears of it once the
                // initiating call has returned.
                at = step::finishing;
                boost::asio::post(socket_.get_executor(), boost::asio::append(std::move(self), ec));
            },
            token, socket_);
    }

    struct sessionHome {
        std::shared_ptr<tlsSessionCache> cache;
        tlsSessionKey key;
        bool offered;  // a kept session went into the handshake
    };

    boost::asio::ip::tcp::socket socket_;
    SSL* ssl_;
    bool writesHeld_ = false;
    // The last call wanted bytes from the socket: what OpenSSL holds is not
    // yet a whole record.
    bool wantsSocket_ = false;
    // Where the sessions of this connection go; the SSL refers to it.
    std::unique_ptr<sessionHome> sessionHome_;
};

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
    // Sessions of earlier connections to resume, kept under a key made of
    // `sessionScope`, `target` ("https://host:port"), the server name sent
    // and the verification setting; none: every handshake is a full one.
    std::shared_ptr<tlsSessionCache> sessions;
    std::string sessionScope;
    std::string target;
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
