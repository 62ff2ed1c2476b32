/*
 * Checks the session cache first on its own, with sessions built by hand, and then through real
 * handshakes against an `openssl s_server` child process. The tests of the first kind store
 * sessions under a key and look them up again, covering key separation, replacement, eviction,
 * lifetime, size and removal. The handshake tests run once per protocol version: SetUp() writes a
 * certificate and starts the server, and connect() makes one connection with the cache it is
 * given. Passing the same cache to a later connect() is what lets that connection resume.
 */
#include "lib/http/client/tls_session_cache.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "devbox/child_process.h"
#include "lib/http/io.h"
#include "lib/http/client/tls.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using lib::http::sessionPtr;
using lib::http::tlsSessionCache;
using lib::http::tlsSessionKey;

// A session as a finished TLS 1.2 handshake leaves it: a cipher suite, an
// ID, made `age` seconds ago, resumable for `lifetime` seconds.
sessionPtr madeSession(long age = 0, long lifetime = 300, unsigned char id = 1) {
    // Made once and shared by all calls: SSL_CIPHER_find looks the suite up through an SSL.
    static SSL* ssl = SSL_new(SSL_CTX_new(TLS_client_method()));
    const unsigned char suite[] = {0xC0, 0x2F};  // ECDHE-RSA-AES128-GCM-SHA256
    sessionPtr s(SSL_SESSION_new());
    SSL_SESSION_set_protocol_version(s.get(), TLS1_2_VERSION);
    SSL_SESSION_set_cipher(s.get(), SSL_CIPHER_find(ssl, suite));
    // The first byte is the caller's, so a test can tell two sessions apart. Without an ID or a
    // ticket the session would not be resumable and store() would drop it.
    const unsigned char sid[] = {id, 2, 3, 4};
    SSL_SESSION_set1_id(s.get(), sid, sizeof sid);
    SSL_SESSION_set_time(s.get(), std::time(nullptr) - age);
    SSL_SESSION_set_timeout(s.get(), lifetime);
    return s;
}

const tlsSessionKey home{"peer-1", "https://192.168.1.10:443", "", true};

TEST(TLSSessionCache, OffersASessionOnlyUnderTheKeyItWasKeptUnder) {
    struct otherKey {
        const char* what;
        tlsSessionKey key;
    };
    // Each row changes one field of `home` and copies the rest, so a field left out of the key's
    // comparison would make its row find the session.
    const otherKey others[] = {
        {"another client device", {"peer-2", home.target, home.serverName, home.verified}},
        {"another port", {home.scope, "https://192.168.1.10:8443", home.serverName, home.verified}},
        {"another host", {home.scope, "https://192.168.1.11:443", home.serverName, home.verified}},
        {"another scheme", {home.scope, "http://192.168.1.10:443", home.serverName, home.verified}},
        {"a server name sent", {home.scope, home.target, "nas.lan", home.verified}},
        {"verification skipped", {home.scope, home.target, home.serverName, false}},
    };
    tlsSessionCache cache;
    sessionPtr kept = madeSession();
    // The cache owns the session after the move. The pointer stays good because the lookups below
    // neither replace nor drop the entry.
    SSL_SESSION* raw = kept.get();
    cache.store(home, std::move(kept));
    for (const auto& other : others) EXPECT_EQ(cache.find(other.key), nullptr) << other.what;
    // Offering a session does not use it up.
    for (int n = 0; n < 2; ++n) {
        sessionPtr offered = cache.find(home);
        ASSERT_NE(offered, nullptr);
        unsigned int length = 0, keptLength = 0;
        const unsigned char* id = SSL_SESSION_get_id(offered.get(), &length);
        const unsigned char* keptID = SSL_SESSION_get_id(raw, &keptLength);
        // find() returns a duplicate, so the IDs are compared and not the pointers.
        EXPECT_EQ(std::string(id, id + length), std::string(keptID, keptID + keptLength));
    }
}

TEST(TLSSessionCache, ALaterSessionReplacesTheKeysEarlierOne) {
    tlsSessionCache cache;
    cache.store(home, madeSession(0, 300, 1));
    cache.store(home, madeSession(0, 300, 2));
    EXPECT_EQ(cache.size(), 1u);
    unsigned int length = 0;
    // The copy find() returns lives until the end of this statement, so the ID is read before the
    // session that holds it is freed.
    EXPECT_EQ(SSL_SESSION_get_id(cache.find(home).get(), &length)[0], 2);
}

TEST(TLSSessionCache, StaysWithinItsBoundDroppingTheLeastRecentlyUsed) {
    tlsSessionCache cache(3);
    auto keyOf = [](int n) { return tlsSessionKey{"peer-" + std::to_string(n), home.target, "", true}; };
    for (int n = 0; n < 3; ++n) cache.store(keyOf(n), madeSession());
    ASSERT_NE(cache.find(keyOf(0)), nullptr);  // now the most recently used
    // From most to least recently used the keys are now 0, 2, 1, so storing 3 evicts 1. Without
    // the lookup above, 0 would have gone instead.
    cache.store(keyOf(3), madeSession());
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.find(keyOf(1)), nullptr);
    for (int n : {0, 2, 3}) EXPECT_NE(cache.find(keyOf(n)), nullptr) << n;
    for (int n = 4; n < 20; ++n) cache.store(keyOf(n), madeSession());
    EXPECT_EQ(cache.size(), 3u);
}

TEST(TLSSessionCache, NeverOffersASessionPastItsLifetime) {
    struct row {
        const char* what;
        sessionPtr session;
        bool offered;
    };
    // Filled by push_back because a row owns its session and cannot be copied out of an
    // initializer list.
    std::vector<row> rows;
    rows.push_back({"fresh", madeSession(10, 300), true});
    // Made 301 seconds ago for 300, it ended a second ago. store() still takes it, as it checks no
    // times; find() is what drops it, so the size is checked after the lookup. The row below is
    // already refused by store().
    rows.push_back({"expired", madeSession(301, 300), false});
    rows.push_back({"without an ID or ticket", sessionPtr(SSL_SESSION_new()), false});
    for (auto& r : rows) {
        tlsSessionCache cache;
        cache.store(home, std::move(r.session));
        EXPECT_EQ(cache.find(home) != nullptr, r.offered) << r.what;
        // An expired session is dropped, not kept taking room.
        if (!r.offered) {
            EXPECT_EQ(cache.size(), 0u) << r.what;
        }
    }
}

TEST(TLSSessionCache, KeepsNoSessionLargerThanItsLimit) {
    struct row {
        const char* what;
        std::size_t nameBytes, chainBytes;
        bool kept;
    };
    // The limit applies to the encoded session plus chainBytes. In the last row the chain alone
    // equals the limit, which is still allowed, and the session's own few bytes take the sum over
    // it.
    const row rows[] = {
        {"a session as servers make them", 0, 3000, true},
        {"a session too large itself", tlsSessionCache::maxSessionBytes, 0, false},
        {"a session that keeps a large chain", 0, tlsSessionCache::maxSessionBytes, false},
    };
    for (const auto& r : rows) {
        tlsSessionCache cache;
        sessionPtr s = madeSession();
        // Stands in for a large ticket or certificate: it is encoded with the session.
        if (r.nameBytes > 0) SSL_SESSION_set1_hostname(s.get(), std::string(r.nameBytes, 'a').c_str());
        cache.store(home, std::move(s), r.chainBytes);
        EXPECT_EQ(cache.find(home) != nullptr, r.kept) << r.what;
    }
}

TEST(TLSSessionCache, ForgetDropsTheKeysSession) {
    tlsSessionCache cache;
    cache.store(home, madeSession());
    cache.forget(home);
    // The lookup goes through the map and size() counts the list, so together the two checks show
    // that both were cleared.
    EXPECT_EQ(cache.find(home), nullptr);
    EXPECT_EQ(cache.size(), 0u);
}

// Real handshakes with OpenSSL's own test server, whose certificate nothing
// trusts.
class ResumingHandshakes : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        // The process ID keeps test processes running at the same time out of each other's files.
        dir_ = std::filesystem::temp_directory_path() / ("tls-sessions-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        writeSelfSigned();
        port_ = devbox::freePort();
        // GetParam() limits the server to one protocol version. With -www it answers the request
        // connect() sends and then ends the connection, which ends the read loop there.
        auto server = devbox::childProcess::start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                                   "-cert", (dir_ / "cert.pem").string(), "-key",
                                                   (dir_ / "key.pem").string(), GetParam(), "-www", "-quiet"});
        ASSERT_TRUE(server) << lib::errorText(server.error());
        server_.emplace(std::move(*server));
        ASSERT_EQ(devbox::waitForPort(port_), nullptr);
    }
    void TearDown() override {
        // The server object goes before the directory that holds its certificate and key.
        server_.reset();
        std::filesystem::remove_all(dir_);
    }

    // One connection and one request: whether the handshake succeeded and
    // whether it resumed a session.
    struct outcome {
        bool ok;
        bool resumed;
    };
    outcome connect(tlsSessionCache& cache, bool skipVerify, const std::string& scope = "peer-1") {
        // The config wants shared ownership, but the cache belongs to the test, so the deleter
        // does nothing. This holds because the coroutine and its stream are gone before connect()
        // returns.
        auto sessions = std::shared_ptr<tlsSessionCache>(&cache, [](tlsSessionCache*) {});
        // The coroutine reaches its captures through this lambda object, which therefore has to
        // outlive io.run(); a temporary lambda would leave them dangling.
        auto exchange = [&]() -> asio::awaitable<outcome> {
            tcp::socket socket(co_await asio::this_coro::executor);
            co_await socket.async_connect({asio::ip::address_v4::loopback(), port_}, lib::http::useTuple);
            // Scope, target and skipVerify all go into the cache key, so two calls can share a
            // session only when they agree on them.
            lib::http::tlsClientConfig config{"127.0.0.1", skipVerify, {}, sessions, scope,
                                              "https://127.0.0.1:" + std::to_string(port_)};
            auto stream = co_await lib::http::tlsClientHandshake(std::move(socket), config, lib::Context(),
                                                                  std::chrono::seconds(5));
            if (!stream) co_return outcome{false, false};
            // A TLS 1.3 session ticket comes after the handshake: read the answer.
            std::string request = "GET / HTTP/1.0\r\n\r\n";
            co_await asio::async_write(**stream, asio::buffer(request), lib::http::useTuple);
            char buffer[4096];
            // The bytes are thrown away; reading on is what makes OpenSSL process a ticket. Either
            // kind of ending, with or without a close_notify, arrives as an error and stops the
            // loop.
            for (;;) {
                auto [ec, n] = co_await (*stream)->async_read_some(asio::buffer(buffer), lib::http::useTuple);
                if (ec) break;
            }
            co_return outcome{true, (*stream)->resumed()};
        };
        asio::io_context io;
        auto result = asio::co_spawn(io, exchange(), asio::use_future);
        // Returns once the coroutine has finished, so get() does not block; it rethrows an
        // exception that left the coroutine.
        io.run();
        return result.get();
    }

    void writeSelfSigned() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        // Valid for an hour from now: sessionStillValid() refuses a session whose certificate has
        // expired, so nothing would resume with a shorter-lived one that ran out during the test.
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(cert, X509_get_subject_name(cert));
        // Signing comes last because the signature covers the fields set above.
        X509_sign(cert, key, EVP_sha256());
        FILE* f = std::fopen((dir_ / "cert.pem").c_str(), "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
        f = std::fopen((dir_ / "key.pem").c_str(), "w");
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        X509_free(cert);
        EVP_PKEY_free(key);
    }

    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    std::optional<devbox::childProcess> server_;
};

TEST_P(ResumingHandshakes, TheNextConnectionResumesAndAnotherDeviceDoesNot) {
    tlsSessionCache cache;
    auto first = connect(cache, true);
    ASSERT_TRUE(first.ok);
    EXPECT_FALSE(first.resumed);
    // However many tickets the server sends, they are stored under one key, each replacing the one
    // before.
    EXPECT_EQ(cache.size(), 1u);
    // A connection that resumed, ended as targets end them (without a
    // close_notify), leaves the session resumable for the next.
    for (int n = 0; n < 2; ++n) {
        auto again = connect(cache, true);
        ASSERT_TRUE(again.ok);
        EXPECT_TRUE(again.resumed) << n;
    }
    // Only the scope differs, so the lookup misses and a full handshake follows, although the
    // server would still resume the kept session.
    auto otherDevice = connect(cache, true, "peer-2");
    ASSERT_TRUE(otherDevice.ok);
    EXPECT_FALSE(otherDevice.resumed);
}

TEST_P(ResumingHandshakes, ACertificateThatFailsVerificationStoresNothing) {
    tlsSessionCache cache;
    EXPECT_FALSE(connect(cache, false).ok);
    EXPECT_EQ(cache.size(), 0u);
    // A session made without verification never lets a verifying
    // connection past the check.
    ASSERT_TRUE(connect(cache, true).ok);
    EXPECT_EQ(cache.size(), 1u);
    // The session was kept under verified = false and this connection looks under true, so it
    // finds none, and the full handshake refuses the certificate.
    EXPECT_FALSE(connect(cache, false).ok);
}

// The name skips the leading dash, turning "-tls1_2" into "tls1_2", since a test name may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Versions, ResumingHandshakes, ::testing::Values("-tls1_2", "-tls1_3"),
                         [](const auto& info) { return std::string(info.param + 1); });

}  // namespace
