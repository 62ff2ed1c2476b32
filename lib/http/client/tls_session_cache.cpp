#include "lib/http/client/tls_session_cache.h"

#include <openssl/x509.h>

#include <algorithm>

namespace lib::http {

bool sessionStillValid(const SSL_SESSION* session, std::time_t now) {
    if (!SSL_SESSION_is_resumable(session)) return false;
    long lifetime = SSL_SESSION_get_timeout(session);
    // A TLS 1.2 ticket's lifetime is the server's hint, which OpenSSL does
    // not apply to the session by itself.
    if (unsigned long hint = SSL_SESSION_get_ticket_lifetime_hint(session); hint > 0) {
        lifetime = std::min(lifetime, static_cast<long>(std::min<unsigned long>(hint, 0x7fffffffUL)));
    }
    if (now >= SSL_SESSION_get_time(session) + lifetime) return false;
    // A resumed handshake checks no certificate: the session must not
    // outlive the one checked when it was made.
    if (X509* peer = SSL_SESSION_get0_peer(const_cast<SSL_SESSION*>(session))) {
        if (X509_cmp_time(X509_get0_notAfter(peer), &now) <= 0) return false;
    }
    return true;
}

sessionPtr tlsSessionCache::find(const tlsSessionKey& key) {
    std::lock_guard lock(mu_);
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return nullptr;
    SSL_SESSION* session = it->second->second.get();
    if (!sessionStillValid(session, std::time(nullptr))) {
        recent_.erase(it->second);
        byKey_.erase(it);
        return nullptr;
    }
    recent_.splice(recent_.begin(), recent_, it->second);
    // A copy: OpenSSL marks the session of a connection that ends in an
    // error unresumable, and most targets end theirs without a
    // close_notify, which counts as one.
    return sessionPtr(SSL_SESSION_dup(session));
}

void tlsSessionCache::store(const tlsSessionKey& key, sessionPtr session, std::size_t chainBytes) {
    if (!session || !SSL_SESSION_is_resumable(session.get()) || capacity_ == 0) return;
    int encoded = i2d_SSL_SESSION(session.get(), nullptr);
    if (encoded <= 0 || static_cast<std::size_t>(encoded) + chainBytes > maxSessionBytes) return;
    std::lock_guard lock(mu_);
    if (auto it = byKey_.find(key); it != byKey_.end()) {
        it->second->second = std::move(session);
        recent_.splice(recent_.begin(), recent_, it->second);
        return;
    }
    if (recent_.size() >= capacity_) {
        byKey_.erase(recent_.back().first);
        recent_.pop_back();
    }
    recent_.emplace_front(key, std::move(session));
    byKey_.emplace(key, recent_.begin());
}

void tlsSessionCache::forget(const tlsSessionKey& key) {
    std::lock_guard lock(mu_);
    if (auto it = byKey_.find(key); it != byKey_.end()) {
        recent_.erase(it->second);
        byKey_.erase(it);
    }
}

std::size_t tlsSessionCache::size() const {
    std::lock_guard lock(mu_);
    return recent_.size();
}

}  // namespace lib::http
