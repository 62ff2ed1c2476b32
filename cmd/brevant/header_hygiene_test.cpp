/*
 * Runs stripSensitiveHeaders over small header sets and looks at what is left: by header name, by
 * Cookie value, and as a whole list for a request with nothing to remove. Near misses stand beside
 * the names that must go, to pin where a prefix ends and where the whole name has to match.
 */
#include "cmd/brevant/header_hygiene.h"

#include <gtest/gtest.h>

namespace {

using lib::http::Fields;

// Gives one entry per field in the order of iteration, so a repeated header shows up repeatedly.
std::vector<std::string> names(const Fields& f) {
    std::vector<std::string> out;
    for (const auto& field : f) out.emplace_back(field.name_string());
    return out;
}

TEST(StripSensitiveHeaders, RemovesPlatformAndInternalHeaders) {
    struct {
        const char* name;
        bool removed;
    } cases[] = {
        {"X-HC-User-ID", true},        {"x-hc-device-id", true},     {"X-Hc-Anything", true},
        {"X-HCX-Foo", false},          {"X-HC", false},              {"X-Forwarded-By", true},
        {"X-Forwarded-Byte", false},   {"ZVN-API-AUTH-TOKEN", true}, {"Zvn-Api-Auth-Token", true},
        {"Zvn-Api-Auth-Tokens", false}, {"X-Brevant-Internal", true}, {"X-Brevant-Route-ID", true},
        {"x-brevant-anything", true},  {"X-Brevant", false},         {"Accept", false},
    };
    for (const auto& c : cases) {
        Fields h;
        h.insert(c.name, "v1");
        // The same name twice: removal has to take both fields, as one left over would still be
        // found below.
        h.insert(c.name, "v2");
        // A bystander that must survive in every case, so that clearing the whole set would not
        // pass.
        h.insert("Accept-Language", "en");
        brevant::stripSensitiveHeaders(h);
        auto left = names(h);
        bool gone = std::find(left.begin(), left.end(), c.name) == left.end();
        EXPECT_EQ(gone, c.removed) << c.name;
        EXPECT_NE(std::find(left.begin(), left.end(), "Accept-Language"), left.end());
    }
}

TEST(StripSensitiveHeaders, RemovesOnlyTheSignInCookie) {
    // The cookie's name must match in case and up to the "=": "hc-auth-token" and "HC-Auth-Token2"
    // are other cookies and stay. The empty piece in "a=1;;b=2" shows that kept text is joined
    // again unchanged.
    struct {
        const char* in;
        const char* want;  // nullptr: no Cookie header left
    } cases[] = {
        {"a=1; HC-Auth-Token=secret; b=2", "a=1; b=2"},
        // The kept piece keeps its blank, which on the wire is the optional
        // white space before a field value, so the target reads "a=1".
        {"HC-Auth-Token=secret; a=1", "a=1"},
        {"HC-Auth-Token=secret", nullptr},
        {" HC-Auth-Token=x ;HC-Auth-Token=y", nullptr},
        {"hc-auth-token=x; a=1", "hc-auth-token=x; a=1"},
        {"HC-Auth-Token2=x; a=1", "HC-Auth-Token2=x; a=1"},
        {"HC-Auth-Token =x", "HC-Auth-Token =x"},
        {"a=1;;b=2", "a=1;;b=2"},
    };
    for (const auto& c : cases) {
        Fields h;
        h.insert("Cookie", c.in);
        // A second Cookie field, whose value is expected in none of the results: the outcome is
        // built from the first field alone.
        h.insert("Cookie", "second=1");
        brevant::stripSensitiveHeaders(h);
        // The range spans all fields of that name; equal ends mean that no Cookie header is left.
        auto [begin, end] = h.equal_range("Cookie");
        if (!c.want) {
            EXPECT_EQ(begin, end) << c.in;
            continue;
        }
        // Must stop the test on failure, since begin is dereferenced next.
        ASSERT_NE(begin, end) << c.in;
        EXPECT_EQ(begin->value(), c.want) << c.in;
        EXPECT_EQ(std::next(begin), end) << "one Cookie value is left for " << c.in;
    }
}

TEST(StripSensitiveHeaders, LeavesOrdinaryRequestsAlone) {
    Fields h;
    h.insert("Accept", "*/*");
    h.insert("User-Agent", "x");
    brevant::stripSensitiveHeaders(h);
    // Comparing the whole list also shows that no empty Cookie header is added to a request that
    // had none.
    EXPECT_EQ(names(h), (std::vector<std::string>{"Accept", "User-Agent"}));
}

}  // namespace
