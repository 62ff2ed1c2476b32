/*
 * Runs the split and the join over tables of texts. Accepted texts must give the listed parts and
 * join back to the same text; refused ones must give the exact error text.
 */
#include "lib/net_address.h"

#include <gtest/gtest.h>

namespace {

TEST(HostPort, SplitKeepsThePortTextAndJoinBracketsIPv6) {
    struct {
        std::string joined, host, port;
    } cases[] = {
        {"nas.lan:443", "nas.lan", "443"}, {"[::1]:8443", "::1", "8443"}, {":8080", "", "8080"},
        {"h:", "h", ""},                   {"h:+80", "h", "+80"},         {"[fe80::1%eth0]:1", "fe80::1%eth0", "1"},
    };
    for (const auto& c : cases) {
        auto got = lib::splitHostPort(c.joined);
        ASSERT_TRUE(got) << c.joined << ": " << lib::errorText(got.error());
        EXPECT_EQ(got->first, c.host) << c.joined;
        EXPECT_EQ(got->second, c.port) << c.joined;
        // The way back is exact because the rows use brackets only around hosts with a colon.
        // "[h]:80" would split too, but come back as "h:80".
        EXPECT_EQ(lib::joinHostPort(c.host, c.port), c.joined);
    }
}

TEST(HostPort, SplitRefusesWhatIsNotExactlyAHostAndAPort) {
    struct {
        std::string in, want;
    } cases[] = {
        {"", "address : missing port in address"},
        {"::1:80", "address ::1:80: too many colons in address"},
        {"[::1]", "address [::1]: missing port in address"},
        {"[::1:80", "address [::1:80: missing ']' in address"},
        {"a]b:80", "address a]b:80: unexpected ']' in address"},
    };
    // "::1:80" is cut at its last colon, and the colons left in "::1" cause the refusal.
    for (const auto& c : cases) {
        auto got = lib::splitHostPort(c.in);
        ASSERT_FALSE(got) << c.in;
        EXPECT_EQ(lib::errorText(got.error()), c.want);
    }
}

}  // namespace
