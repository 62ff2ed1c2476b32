// TLS sessions of earlier connections to targets, so that the next
// connection to the same target resumes one: one round trip fewer in a TLS
// 1.2 handshake, and no private-key work for the target in either version.
// Only sessions are kept, never connections: every connection is still
// dialled and closed on its own.
#pragma once

#include <openssl/ssl.h>

#include <compare>
#include <cstddef>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace lib::http {

struct sslSessionFree {
    void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};
using sessionPtr = std::unique_ptr<SSL_SESSION, sslSessionFree>;

// Everything a session must share with the connection that resumes it. A
// session is only offered to a connection with the same key, so none
// crosses from one scope (a client device's network, say) to another, or
// from an unverified connection to a verifying one.
struct tlsSessionKey {
    std::string scope;       // whose connections these are; chosen by the caller
    std::string target;      // scheme://host:port dialled
    std::string serverName;  // the name sent (SNI); "" when none was
    bool verified = true;    // whether the target's certificate was checked

    auto operator<=>(const tlsSessionKey&) const = default;
};

// Shared by every connection that may resume (from any thread): bounded,
// the least recently used session leaving first; a session that has
// outlived its lifetime, or its certificate, is never offered.
class tlsSessionCache {
public:
    static constexpr std::size_t defaultCapacity = 1000;
    // The most a kept session may hold, encoded, with the certificate chain
    // it keeps alive. A target chooses the size of its ticket and chain; a
    // real server's session takes 1 to 3 KiB, so a thousand of them stay
    // within a few MiB whatever targets send.
    static constexpr std::size_t maxSessionBytes = 16 * 1024;

    explicit tlsSessionCache(std::size_t capacity = defaultCapacity) : capacity_(capacity) {}

    // A copy of the session that a connection with this key may offer, or
    // nullptr. The kept one stays for later connections.
    sessionPtr find(const tlsSessionKey& key);
    // Keeps `session` for later connections with this key, in place of
    // the one kept before; a session that cannot be resumed, or larger than
    // maxSessionBytes with the `chainBytes` of certificates it refers to,
    // is dropped.
    void store(const tlsSessionKey& key, sessionPtr session, std::size_t chainBytes = 0);
    // Drops the key's session (after a handshake that offered it failed).
    void forget(const tlsSessionKey& key);
    std::size_t size() const;

private:
    using entry = std::pair<tlsSessionKey, sessionPtr>;

    mutable std::mutex mu_;  // held for the map operations only, never across I/O
    std::size_t capacity_;
    std::list<entry> recent_;  // most recently used first
    std::map<tlsSessionKey, std::list<entry>::iterator> byKey_;
};

// Whether a session may still be resumed at `now` (seconds since the epoch):
// resumable, within both its own lifetime and the one the server announced
// for its ticket, and with its server certificate, if it holds one, not
// expired.
bool sessionStillValid(const SSL_SESSION* session, std::time_t now);

}  // namespace lib::http
