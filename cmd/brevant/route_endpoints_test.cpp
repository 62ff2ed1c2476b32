/*
 * Checks that a server joins a route's HostPrefix to the host of its publicBaseURL with a hyphen,
 * and returns an empty string when it cannot build such a URL.
 */
#include <gtest/gtest.h>

#include "cmd/brevant/server.h"

namespace {

TEST(AccessURL, PutsTheHostPrefixInFrontOfTheBaseURLsHost) {
    struct {
        std::string base, hostPrefix, want;
    } cases[] = {
        {"https://fwd.home.example", "nas", "https://nas-fwd.home.example"},
        {"http://fwd.localhost:8080", "nas", "http://nas-fwd.localhost:8080"},
        {"https://user:pw@fwd.example/path/?q=1#top", "nas", "https://user:pw@nas-fwd.example/path/?q=1#top"},
        {"https://[::1]:8443/x", "nas", "https://[nas-::1]:8443/x"},
        {"https://[::1]", "nas", "https://nas-::1"},
        {"https://fwd.home.example", "a.b", ""},
        {"", "nas", ""},
        {"fwd.home.example", "nas", ""},
        {"mailto:someone@fwd.example", "nas", ""},
        {"https://:8080", "nas", ""},
    };
    for (const auto& c : cases) {
        brevant::server s;
        s.publicBaseURL = c.base;
        brevant::route r;
        r.HostPrefix = c.hostPrefix;
        EXPECT_EQ(s.accessURL(r), c.want) << c.base << " " << c.hostPrefix;
    }
}

}  // namespace
