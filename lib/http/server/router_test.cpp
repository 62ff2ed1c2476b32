/*
 * Checks how the router turns a method and path into a handler, a redirect or a list of allowed
 * methods, and how cleanPath normalises a path. The fixture registers one small route table, and
 * its tests question decide() without running a handler. served() turns the chosen handler back
 * into pattern text, which the tables of cases can compare.
 */
#include "lib/http/server/router.h"

#include <gtest/gtest.h>

namespace {

using lib::http::Request;
using lib::http::ResponseWriter;
using lib::http::Router;

// A router with the control plane's shape; each handler is told apart by
// its address in `names`.
class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* pattern : {"GET /", "GET /assets/", "GET /icon.png", "GET /healthz", "GET /api/routes",
                                    "GET /api/clients", "POST /api/targets/test", "POST /api/routes",
                                    "PUT /api/routes/{id}", "PATCH /api/routes/{id}", "DELETE /api/routes/{id}"}) {
            router.handle(pattern, [](ResponseWriter&, Request&) -> boost::asio::awaitable<void> { co_return; });
            patterns.emplace_back(pattern);
        }
    }

    // The pattern that serves the request, or "".
    std::string served(std::string_view method, std::string_view path) {
        auto d = router.decide(method, path);
        if (!d.handler) return "";
        for (std::size_t i = 0; i < patterns.size(); ++i) {
            // Routes an example of each registered pattern and compares handlers: for PUT
            // /api/routes/{id} it asks for PUT /api/routes/x. This needs every pattern to win its
            // own example path.
            if (router.decide(patterns[i].substr(0, patterns[i].find(' ')), exampleOf(patterns[i])).handler == d.handler) {
                return patterns[i];
            }
        }
        return "?";
    }

    static std::string exampleOf(const std::string& pattern) {
        std::string path = pattern.substr(pattern.find(' ') + 1);
        if (auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, "x");
        return path;
    }

    Router router;
    std::vector<std::string> patterns;
};

// HEAD falls to the GET pattern. GET /api/routes/abc has no GET pattern of its own, so it goes to
// "GET /", which covers everything below the root.
TEST_F(RouterTest, MostSpecificPatternServes) {
    struct {
        const char *method, *path, *want;
    } cases[] = {
        {"GET", "/", "GET /"},
        {"GET", "/anything/else", "GET /"},
        {"GET", "/healthz", "GET /healthz"},
        {"HEAD", "/healthz", "GET /healthz"},
        {"GET", "/healthz/", "GET /"},
        {"GET", "/assets/", "GET /assets/"},
        {"GET", "/assets/app.js", "GET /assets/"},
        {"GET", "/assets/deep/er.css", "GET /assets/"},
        {"GET", "/api/routes", "GET /api/routes"},
        {"POST", "/api/routes", "POST /api/routes"},
        {"PUT", "/api/routes/abc", "PUT /api/routes/{id}"},
        {"PATCH", "/api/routes/abc", "PATCH /api/routes/{id}"},
        {"DELETE", "/api/routes/abc", "DELETE /api/routes/{id}"},
        {"GET", "/api/routes/abc", "GET /"},
        {"POST", "/api/targets/test", "POST /api/targets/test"},
    };
    for (const auto& c : cases) EXPECT_EQ(served(c.method, c.path), c.want) << c.method << " " << c.path;
}

TEST_F(RouterTest, PathValueIsTheUnescapedSegment) {
    auto d = router.decide("PUT", "/api/routes/a%20b");
    ASSERT_TRUE(d.handler);
    EXPECT_EQ(d.pathValues["id"], "a b");
    // Neither an empty segment nor two segments fill {id}, and no other PUT pattern matches these
    // paths.
    EXPECT_FALSE(router.decide("PUT", "/api/routes/").handler);
    EXPECT_FALSE(router.decide("PUT", "/api/routes/a/b").handler);
}

// "GET /" matches every path, so GET and HEAD appear in each list; POST /api/routes/abc adds the
// three {id} methods to them.
TEST_F(RouterTest, MethodNotAllowedListsSortedMethods) {
    struct {
        const char *method, *path, *allow;
    } cases[] = {
        {"POST", "/healthz", "GET, HEAD"},
        {"DELETE", "/api/routes", "GET, HEAD, POST"},
        {"POST", "/api/routes/abc", "DELETE, GET, HEAD, PATCH, PUT"},
        {"PUT", "/anything", "GET, HEAD"},
        {"POST", "/assets", "GET, HEAD"},
        {"OPTIONS", "/", "GET, HEAD"},
    };
    for (const auto& c : cases) {
        auto d = router.decide(c.method, c.path);
        EXPECT_FALSE(d.handler);
        // POST /assets must be refused rather than redirected, because the /assets/ subtree is
        // registered for GET only.
        EXPECT_TRUE(d.redirectPath.empty());
        std::string allow;
        for (const auto& m : d.allowed) allow += (allow.empty() ? "" : ", ") + m;
        EXPECT_EQ(allow, c.allow) << c.method << " " << c.path;
    }
}

// A redirect has two causes: a subtree asked for without its final slash, and a path that cleaning
// changes. POST /api//routes shows that the second is not limited to GET.
TEST_F(RouterTest, RedirectsToCleanPath) {
    struct {
        const char *method, *path, *want;
    } cases[] = {
        {"GET", "/assets", "/assets/"},
        {"HEAD", "/assets", "/assets/"},
        {"GET", "/x/../healthz", "/healthz"},
        {"GET", "//healthz", "/healthz"},
        {"GET", "/./healthz", "/healthz"},
        {"GET", "/assets/./a/../b/", "/assets/b/"},
        {"POST", "/api//routes", "/api/routes"},
        {"GET", "/..", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(router.decide(c.method, c.path).redirectPath, c.want) << c.path;
}

// In /a/../../b the first .. removes a and the second has nothing left to remove, giving /b. A
// trailing slash survives, but a final .. adds none: /a/b/.. becomes /a, while /a/b/../ becomes
// /a/.
TEST(CleanPath, ResolvesDotsAndSlashes) {
    struct {
        const char *in, *want;
    } cases[] = {
        {"", "/"},        {"/", "/"},          {"a/b", "/a/b"},     {"/a/./b/", "/a/b/"},
        {"/a/../../b", "/b"}, {"/a//b///", "/a/b/"}, {"/a/b/..", "/a"}, {"/a/b/../", "/a/"},
    };
    for (const auto& c : cases) EXPECT_EQ(lib::http::cleanPath(c.in), c.want) << c.in;
}

}  // namespace
