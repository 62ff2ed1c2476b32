#include "lib/http/client/tls.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <new>

#include "lib/http/context_watch.h"
#include "lib/http/io.h"

namespace lib::http {
namespace {

namespace asio = boost::asio;

// The slot of an SSL that points to its tlsStream's sessionHome.
int sessionHomeIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Two shared settings, with and without verification; everything that
// depends on the target (host check, SNI, ALPN, the session to resume) is
// set on each connection.
asio::ssl::context& clientContext(bool verify) {
    auto make = [](bool verify) {
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        // New sessions go to the callback only; which connection may resume
        // one is decided by the key of the connection that made it.
        SSL_CTX_set_session_cache_mode(ctx.native_handle(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(ctx.native_handle(), &tlsStream::keepNewSession);
        ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
        if (verify) {
            ctx.set_default_verify_paths();
            ctx.set_verify_mode(asio::ssl::verify_peer);
        } else {
            ctx.set_verify_mode(asio::ssl::verify_none);
        }
        return ctx;
    };
    // The first call builds both contexts, whichever it asks for; local statics are initialised
    // once even if threads race here.
    static asio::ssl::context verifying = make(true);
    static asio::ssl::context trusting = make(false);
    return verify ? verifying : trusting;
}

bool isIPLiteral(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Server names are sent for host names only, never for addresses.
std::string serverName(const std::string& host) { return isIPLiteral(host) ? std::string() : host; }

Error configure(tlsStream& stream, const tlsClientConfig& config) {
    SSL* ssl = stream.native_handle();
    bool ip = isIPLiteral(config.host);
    if (!config.insecureSkipVerify) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, config.host.c_str())
                    : SSL_set1_host(ssl, config.host.c_str());
        if (ok != 1) return newError("tls: cannot check host " + config.host);
        // Names come from the subject alternative names only; a certificate
        // without them matches no name, whatever its common name says.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    }
    if (std::string name = serverName(config.host); !name.empty()) SSL_set_tlsext_host_name(ssl, name.c_str());
    if (!config.alpn.empty()) {
        // Each name goes behind one byte holding its length: "h2" and "http/1.1" give 3 + 9 = 12
        // bytes. SSL_set_alpn_protos returns 0 on success, unlike the host calls above, which
        // return 1.
        std::string wire;
        for (const auto& proto : config.alpn) {
            wire += static_cast<char>(proto.size());
            wire += proto;
        }
        if (SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0) {
            return newError("tls: cannot offer protocols");
        }
    }
    if (config.sessions) {
        stream.resumeWith(config.sessions,
                          {config.sessionScope, config.target, serverName(config.host), !config.insecureSkipVerify});
    }
    return nullptr;
}

}  // namespace

tlsStream::tlsStream(asio::ip::tcp::socket socket, SSL_CTX* context)
    : socket_(std::move(socket)), ssl_(SSL_new(context)) {
    if (!ssl_) throw std::bad_alloc();
    // Partial writes let a write end once some records are out, as a
    // socket's would; the buffer a retry passes may have moved.
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle()));
    SSL_set_connect_state(ssl_);
    // A read takes what the socket has, up to OpenSSL's buffer of one
    // record, rather than a record's header and then its body: half the
    // reads for a download. A larger buffer would halve them again, but a
    // download that stalls keeps the buffer while records wait in it, and
    // with 64 KiB a stalled download over HTTP/2 held twice the memory.
    SSL_set_read_ahead(ssl_, 1);
}

// SSL_set_fd leaves the descriptor with socket_, which closes it afterwards, as members are
// destroyed after this body. sessionHome_, to which the SSL points, is likewise still there.
tlsStream::~tlsStream() { SSL_free(ssl_); }

// Must run before the handshake for the cached session to be offered. SSL_set_session takes its
// own reference, so `kept` may go at return; the SSL gets a bare pointer to sessionHome_, which
// the stream owns.
void tlsStream::resumeWith(std::shared_ptr<tlsSessionCache> cache, tlsSessionKey key) {
    sessionPtr kept = cache->find(key);
    if (kept) SSL_set_session(ssl_, kept.get());
    sessionHome_ = std::make_unique<sessionHome>(sessionHome{std::move(cache), std::move(key), kept != nullptr});
    SSL_set_ex_data(ssl_, sessionHomeIndex(), sessionHome_.get());
}

// If no session was offered, a failed handshake says nothing about the cache's entry, so it stays.
void tlsStream::forgetSession() {
    if (sessionHome_ && sessionHome_->offered) sessionHome_->cache->forget(sessionHome_->key);
}

// OpenSSL calls this when the server issues a session, in TLS 1.3 after the handshake and perhaps
// more than once. Returning 0 says that no reference to `session` was kept.
int tlsStream::keepNewSession(SSL* ssl, SSL_SESSION* session) {
    auto* home = static_cast<sessionHome*>(SSL_get_ex_data(ssl, sessionHomeIndex()));
    if (!home) return 0;
    // A session from a certificate that failed its check would let a later
    // handshake skip the check.
    if (home->key.verified && SSL_get_verify_result(ssl) != X509_V_OK) return 0;
    // A copy, for the reason find() gives one; it keeps the peer's chain.
    std::size_t chainBytes = 0;
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
        // Without an output buffer i2d_X509 just returns the encoded length; a negative result,
        // its error, counts as 0. Certificates of 1200 and 900 bytes give 2100.
        for (int i = 0; i < sk_X509_num(chain); ++i) chainBytes += std::max(0, i2d_X509(sk_X509_value(chain, i), nullptr));
    }
    home->cache->store(home->key, sessionPtr(SSL_SESSION_dup(session)), chainBytes);
    return 0;
}

// While corked, the kernel holds back partial segments, so small writes leave together.
// writesHeld_ is set only if the option took, and spares repeated calls the system call.
void tlsStream::holdWrites() {
    if (writesHeld_) return;
    int on = 1;
    writesHeld_ = setsockopt(static_cast<int>(socket_.native_handle()), IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
}

void tlsStream::releaseWrites() {
    if (!writesHeld_) return;
    writesHeld_ = false;
    int off = 0;
    setsockopt(static_cast<int>(socket_.native_handle()), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
}

// Belongs just before an SSL call, on the same thread: SSL_get_error looks at the thread's error
// queue, where a leftover entry would make a plain want-read look like a failure.
void tlsStream::beforeCall() {
    ERR_clear_error();
    errno = 0;
}

tlsStream::next tlsStream::outcome(int result, boost::system::error_code& ec) {
    wantsSocket_ = false;
    if (result > 0) return next::done;
    // Waiting for the peer, or failed: what was written goes now.
    releaseWrites();
    int err = SSL_get_error(ssl_, result);
    switch (err) {
        case SSL_ERROR_WANT_READ:
            acknowledgeAtOnce(socket_);
            wantsSocket_ = true;
            return next::waitRead;
        case SSL_ERROR_WANT_WRITE:
            return next::waitWrite;
        case SSL_ERROR_ZERO_RETURN:
            ec = asio::error::eof;
            break;
        case SSL_ERROR_SYSCALL:
            if (ERR_peek_error() == 0) {
                ec = errno != 0 ? boost::system::error_code(errno, asio::error::get_system_category())
                                : boost::system::error_code(asio::ssl::error::stream_truncated);
                break;
            }
            [[fallthrough]];
        default:
            if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                ec = asio::ssl::error::stream_truncated;
            } else {
                ec = boost::system::error_code(static_cast<int>(ERR_peek_last_error()), asio::error::get_ssl_category());
            }
            break;
    }
    ERR_clear_error();
    return next::done;
}

std::string negotiatedProtocol(tlsStream& stream) {
    const unsigned char* data = nullptr;
    unsigned length = 0;
    // The bytes belong to the SSL and have no terminator, so they are copied by length; `data`
    // stays null if no protocol was agreed.
    SSL_get0_alpn_selected(stream.native_handle(), &data, &length);
    return data ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
}

std::string certificateError::text() const {
    return std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verifyResult_);
}

asio::awaitable<Result<std::unique_ptr<tlsStream>>> tlsClientHandshake(asio::ip::tcp::socket socket,
                                                                       const tlsClientConfig& config, Context ctx,
                                                                       std::chrono::steady_clock::duration limit) {
    auto stream = std::make_unique<tlsStream>(std::move(socket), clientContext(!config.insecureSkipVerify).native_handle());
    if (Error err = configure(*stream, config)) co_return fail(err);

    Context handshakeCtx = ctx.withTimeout(limit);
    contextWatch watch;
    auto* raw = stream.get();
    // Closing the socket is what makes a pending handshake fail. handshakeCtx ends at the limit or
    // with ctx, whichever comes first.
    watch.start(raw->get_executor(), handshakeCtx, [raw] {
        boost::system::error_code ignored;
        raw->next_layer().close(ignored);
    });
    auto [ec, n] = co_await stream->async_handshake(useTuple);
    // Stopped before the stream is handed out, or the limit would later close a connection in use.
    watch.stop();
    if (!ec) co_return stream;
    stream->forgetSession();
    // The order matters: a socket closed by the watch gives an error that does not tell why, and
    // handshakeCtx is done also when ctx is, so ctx is asked first.
    if (Error ended = ctx.err()) co_return fail(ended);
    if (handshakeCtx.done()) co_return fail(newError("tls handshake timeout"));
    long verify = SSL_get_verify_result(stream->native_handle());
    if (verify != X509_V_OK) co_return fail(std::make_shared<certificateError>(verify));
    co_return fail(wrapError("tls handshake", systemError(ec)));
}

}  // namespace lib::http
