/*
 * Turns a connected socket into a TLS client stream. tlsClientHandshake() picks one of two shared
 * contexts, lets configure() put the target's host check, server name and protocol list on the new
 * stream, then runs the handshake while a watch stands ready to close the socket. The cause of a
 * failure is worked out afterwards, and negotiatedProtocol() has an answer only once the handshake
 * is done.
 */
#include "lib/http/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include "lib/http/context_watch.h"
#include "lib/http/io.h"

namespace lib::http {
namespace {

namespace asio = boost::asio;

// Two shared settings, with and without verification; everything that
// depends on the target (host check, SNI, ALPN) is set on each connection.
asio::ssl::context& clientContext(bool verify) {
    auto make = [](bool verify) {
        asio::ssl::context ctx(asio::ssl::context::tls_client);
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
    // Both are built on the first call, whichever is asked for, and then shared, so settings for a
    // single target must not be put on them.
    static asio::ssl::context verifying = make(true);
    static asio::ssl::context trusting = make(false);
    return verify ? verifying : trusting;
}

bool isIPLiteral(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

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
    // Server names are sent for host names only, never for addresses.
    if (!ip && !config.host.empty()) SSL_set_tlsext_host_name(ssl, config.host.c_str());
    if (!config.alpn.empty()) {
        std::string wire;
        for (const auto& proto : config.alpn) {
            // Each name is preceded by its length in one byte, so it must be 1 to 255 bytes long:
            // h2 and http/1.1 become 2, "h2", 8, "http/1.1", 12 bytes in all.
            wire += static_cast<char>(proto.size());
            wire += proto;
        }
        // Unlike most OpenSSL setters, this one returns 0 on success.
        if (SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0) {
            return newError("tls: cannot offer protocols");
        }
    }
    return nullptr;
}

}  // namespace

std::string negotiatedProtocol(tlsStream& stream) {
    const unsigned char* data = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &data, &length);
    // The bytes belong to the SSL object and have no terminating zero, so they are copied by
    // length.
    return data ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
}

std::string certificateError::text() const {
    return std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verifyResult_);
}

// The coroutine starts only when awaited, and `config` is a reference read before the first
// suspension, so it must live until then. On failure the socket is closed along with the stream.
asio::awaitable<Result<std::unique_ptr<tlsStream>>> tlsClientHandshake(asio::ip::tcp::socket socket,
                                                                       const tlsClientConfig& config, Context ctx,
                                                                       std::chrono::steady_clock::duration limit) {
    auto stream = std::make_unique<tlsStream>(std::move(socket), clientContext(!config.insecureSkipVerify));
    if (Error err = configure(*stream, config)) co_return fail(err);

    Context handshakeCtx = ctx.withTimeout(limit);
    contextWatch watch;
    auto* raw = stream.get();
    // Closing the socket makes the pending handshake complete with an error. The raw pointer stays
    // good because the stream lives on the heap and outlasts the watch.
    watch.start(raw->get_executor(), handshakeCtx, [raw] {
        boost::system::error_code ignored;
        raw->lowest_layer().close(ignored);
    });
    auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::client, useTuple);
    // Stopped before the stream is handed out, since the callback would close the socket under its
    // new owner.
    watch.stop();
    if (!ec) co_return stream;
    // A close by the watch also shows up as an error in `ec`, so the contexts are asked first. The
    // caller's comes before the derived one, which leaves the timeout message for the limit alone.
    if (Error ended = ctx.err()) co_return fail(ended);
    if (handshakeCtx.done()) co_return fail(newError("tls handshake timeout"));
    long verify = SSL_get_verify_result(stream->native_handle());
    if (verify != X509_V_OK) co_return fail(std::make_shared<certificateError>(verify));
    co_return fail(wrapError("tls handshake", systemError(ec)));
}

}  // namespace lib::http
