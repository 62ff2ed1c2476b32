/*
 * Pins the naming rules with tables of inputs and expected results, most of them at an edge: a
 * length just within and just over a limit, a misplaced hyphen or dot, an upper-case letter. The
 * functions are called directly and need no set-up. Cases that break two rules at once fix the
 * order in which the URL builder checks.
 */
#include "cmd/brevant/names.h"

#include <gtest/gtest.h>

namespace {

using namespace brevant;

TEST(BaseLabel, FirstLabelTrimmedAndLowerCased) {
    // Only the first label counts, so "fwd" passes without any domain behind it. The runs of 32
    // and 33 letters sit on both sides of maxRouteNameLength.
    struct {
        std::string domain, want;
    } cases[] = {
        {"fwd.home.example", "fwd"},
        {" FWD.Home.Example ", "fwd"},
        {"fwd .home.example", "fwd"},
        {"fwd", "fwd"},
        {"my-app.home.example", ""},
        {std::string(32, 'a') + ".x", std::string(32, 'a')},
        {std::string(33, 'a') + ".x", ""},
        {"", ""},
        {".home.example", ""},
        {"f_d.home", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(baseLabel(c.domain), c.want) << c.domain;
}

TEST(IsLabel, LettersDigitsAndInnerHyphensUpToTheLimit) {
    struct {
        // A std::string and not a C string, so that the case with a zero byte keeps its three
        // characters; read as a C string it would end after "a" and pass.
        std::string s;
        std::size_t max;
        bool want;
    } cases[] = {
        {"a", 32, true},
        {"9", 32, true},
        {"a-9", 32, true},
        {"a--b", 32, true},  // route names refuse "--" on their own
        {std::string(32, 'x'), 32, true},
        {std::string(33, 'x'), 32, false},
        {std::string(63, 'x'), 63, true},
        {"", 32, false},
        {"-a", 32, false},
        {"a-", 32, false},
        {"-", 32, false},
        {"aB", 32, false},
        {"a_b", 32, false},
        {"a.b", 32, false},
        {std::string("a\0b", 3), 32, false},
    };
    for (const auto& c : cases) EXPECT_EQ(isLabel(c.s, c.max), c.want) << c.s << " within " << c.max;
}

// Input that baseLabel would clean up first, such as "Fwd" or " fwd", is refused when it comes
// here directly.
TEST(ValidBaseLabel, NeitherTrimsNorLowerCases) {
    EXPECT_TRUE(validBaseLabel("fwd1"));
    EXPECT_FALSE(validBaseLabel("Fwd"));
    EXPECT_FALSE(validBaseLabel(" fwd"));
    EXPECT_FALSE(validBaseLabel("a-b"));
    EXPECT_FALSE(validBaseLabel(""));
}

TEST(ValidDNSName, EveryLabelMustPass) {
    struct {
        std::string name;
        bool want;
    } cases[] = {
        {"home.example", true},
        {"localhost", true},
        {"a-b.c0", true},
        {std::string(63, 'a') + ".b", true},
        {std::string(64, 'a') + ".b", false},
        {"home..example", false},
        {"home.example.", false},
        {".home", false},
        {"home_lan.example", false},
        {"-home.example", false},
        {"Home.example", false},
        {"", false},
        {std::string(253, 'a'), false},  // one label of 253 is too long for a label
    };
    for (const auto& c : cases) EXPECT_EQ(validDNSName(c.name), c.want) << c.name;

    // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253, the longest name allowed, with every label within its
    // own limit of 63.
    std::string long253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                          std::string(61, 'd');
    ASSERT_EQ(long253.size(), 253u);
    EXPECT_TRUE(validDNSName(long253));
    // The last label grows to 62, still a valid length, so only the total of 254 can cause the
    // refusal.
    EXPECT_FALSE(validDNSName(long253 + "d"));
}

TEST(PublicBaseURL, ChecksInOrder) {
    // The want column holds the URL when ok is true and the error text otherwise. "fwd.home_lan"
    // with "ftp" is wrong twice and must report the scheme, which is checked first. "fwd." plus
    // 250 letters makes 254 characters and must report the length, although its second label is
    // too long as well.
    struct {
        std::string domain, scheme, want;
        bool ok;
    } cases[] = {
        {"fwd.home.example", "https", "https://fwd.home.example", true},
        {" FWD.Home.Example ", " HTTP ", "http://fwd.home.example", true},
        {"fwd.home.example", "ftp", "public URL scheme must be http or https", false},
        {"fwd.home_lan", "ftp", "public URL scheme must be http or https", false},
        {"fwd", "https", "assigned application domain must include a box domain", false},
        {"fwd .home.example", "https", "missing assigned application domain", false},
        {"my-app.home.example", "https", "missing assigned application domain", false},
        {"fwd.home_lan.example", "https", "invalid box domain", false},
        {"fwd.home..example", "https", "invalid box domain", false},
        {"fwd.home.example.", "https", "invalid box domain", false},
        {"fwd." + std::string(250, 'a'), "https", "assigned application domain is too long", false},
    };
    for (const auto& c : cases) {
        auto got = publicBaseURLFromAppDomain(c.domain, c.scheme);
        EXPECT_EQ(got.has_value(), c.ok) << c.domain;
        EXPECT_EQ(got ? *got : lib::errorText(got.error()), c.want) << c.domain;
    }
}

}  // namespace
