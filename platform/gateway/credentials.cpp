/*
 * Turns three PEM files into the TLS credentials of a gRPC channel. The client's certificate and
 * key are loaded and matched first, then the root file goes through the same certificate reader,
 * and the resulting texts are handed to gRPC in memory. A failing step returns its error at once,
 * so the root file is not opened when the key pair fails. OpenSSL objects sit in owning pointers
 * and are freed on each of these ways out.
 */
#include "platform/gateway/credentials.h"

#include <cerrno>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <string_view>

namespace gateway {
namespace {

using bioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using x509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using keyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Parsing leaves its failures (even the expected end of a PEM text) on the
// thread's OpenSSL error queue, where the next TLS operation of an I/O thread
// would find them.
struct clearOpenSSLErrors {
    ~clearOpenSSLErrors() { ERR_clear_error(); }
};

lib::Result<bioPtr> openFile(const std::string& path) {
    // errno is cleared so that an old value is not reported as the reason; if the open fails
    // without setting it, EIO stands in.
    errno = 0;
    bioPtr file(BIO_new_file(path.c_str(), "rb"), BIO_free);
    if (!file) return lib::fail(lib::pathError("open", path, errno ? errno : EIO));
    return file;
}

std::string contentOf(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    // The data belongs to the BIO, so it is copied out before the BIO is freed.
    return std::string(data, static_cast<std::size_t>(size));
}

// The certificates of a PEM text, in order and re-encoded. Blocks of other
// kinds and certificates that do not parse are skipped.
struct certificates {
    std::string pem;
    x509Ptr first{nullptr, X509_free};
};

certificates certificatesIn(BIO* in) {
    certificates found;
    bioPtr out(BIO_new(BIO_s_mem()), BIO_free);
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        // Reading stops at the first failure, which is also how the end of the text shows itself.
        if (!PEM_read_bio(in, &name, &header, &data, &length)) break;
        if (std::string_view(name) == "CERTIFICATE") {
            // d2i_X509 moves the pointer it is given, so it gets a copy and data can still be
            // freed below.
            const unsigned char* cursor = data;
            x509Ptr cert(d2i_X509(nullptr, &cursor, length), X509_free);
            if (cert) {
                // The certificate is written out before the move below empties cert.
                PEM_write_bio_X509(out.get(), cert.get());
                if (!found.first) found.first = std::move(cert);
            }
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    found.pem = contentOf(out.get());
    return found;
}

lib::Result<grpc::experimental::IdentityKeyCertPair> loadKeyPair(const std::string& certFile,
                                                                  const std::string& keyFile) {
    // Both files are opened before either is parsed, so a missing key file is reported ahead of a
    // bad certificate.
    auto certIn = openFile(certFile);
    if (!certIn) return lib::fail(certIn.error());
    auto keyIn = openFile(keyFile);
    if (!keyIn) return lib::fail(keyIn.error());
    auto chain = certificatesIn(certIn->get());
    if (!chain.first) return lib::fail(lib::newError("load client certificate: no certificate in " + certFile));
    keyPtr key(PEM_read_bio_PrivateKey(keyIn->get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key) return lib::fail(lib::newError("load client certificate: no private key in " + keyFile));
    // The key has to belong to the first certificate of the file; those after it are passed on
    // without being compared.
    if (X509_check_private_key(chain.first.get(), key.get()) != 1)
        return lib::fail(lib::newError("load client certificate: private key does not match the certificate"));
    bioPtr keyOut(BIO_new(BIO_s_mem()), BIO_free);
    // No cipher is given, so the key is written unencrypted, into memory only.
    PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return grpc::experimental::IdentityKeyCertPair{contentOf(keyOut.get()), std::move(chain.pem)};
}

}  // namespace

lib::Result<credOption> BuildClientCredOption(const std::string& rootFile, const std::string& keyFile,
                                              const std::string& certFile) {
    // Declared first and therefore destroyed last, after the parsing and on the early returns too.
    clearOpenSSLErrors clearErrors;
    // The two functions take these paths in opposite order. Both are strings, so a swap would
    // still compile.
    auto identity = loadKeyPair(certFile, keyFile);
    if (!identity) return lib::fail(identity.error());
    auto rootIn = openFile(rootFile);
    if (!rootIn) return lib::fail(rootIn.error());
    auto roots = certificatesIn(rootIn->get());
    if (!roots.first) return lib::fail(lib::newError("credentials: no certificate in root file " + rootFile));

    namespace tls = grpc::experimental;
    tls::TlsChannelCredentialsOptions options;
    // The provider holds the texts read here; files replaced later take effect only in newly built
    // credentials.
    options.set_certificate_provider(std::make_shared<tls::StaticDataCertificateProvider>(
        roots.pem, std::vector<tls::IdentityKeyCertPair>{std::move(*identity)}));
    // The provider's roots and key pair are used only when the options ask for them, which these
    // two calls do.
    options.watch_root_certs();
    options.watch_identity_key_cert_pairs();
    options.set_verify_server_certs(true);
    // The chain check stays on through the line above. This verifier replaces gRPC's default one,
    // which compares host names, and the next line turns off the comparison per call.
    options.set_certificate_verifier(std::make_shared<tls::NoOpCertificateVerifier>());
    options.set_check_call_host(false);
    auto creds = tls::TlsCredentials(options);
    if (!creds) return lib::fail(lib::newError("credentials: cannot build the TLS credentials"));
    return creds;
}

}  // namespace gateway
