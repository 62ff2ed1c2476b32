/*
 * Checks how requests for an in-memory file tree are answered, without a network: the tests call
 * the deciding function directly and inspect the status, headers and body it returns. Nearly all
 * of them share one constant file set, whose ten-byte script makes range offsets easy to check by
 * hand. Two helpers flatten a reply so that plain and multipart bodies can be compared as strings.
 * Parsing of the range header is tested alone first, then through whole replies, where overlap and
 * the number of ranges also matter.
 */
#include "lib/http/files/file_server.h"

#include <gtest/gtest.h>

namespace {

using lib::http::byteRange;
using lib::http::decideFile;
using lib::http::FileSet;
using lib::http::fileReply;
using lib::http::parseRange;

// The set holds views, which stay valid because string literals live as long as the program.
// "blob" needs its explicit length of 3: built from a plain C string, the view would end at the
// leading zero byte and be empty.
const FileSet files({
    {"index.html", "<!doctype html>"},
    {"icon.png", "\x89PNG\r\n\x1a\n"},
    {"assets/app.js", "0123456789"},
    {"assets/a b&.css", "body{}"},
    {"assets/deep/x.txt", "x"},
    {"blob", std::string_view("\x00\x01\x02", 3)},
});

std::string header(const fileReply& r, std::string_view name) {
    for (const auto& [n, v] : r.headers) {
        if (n == name) return v;
    }
    return "<none>";
}

// Joins the body as a client would receive it. A multipart reply makes its pieces on request, so
// they are asked for by index in sending order; the second loop does not run when there is no
// multipart.
std::string body(const fileReply& r) {
    std::string out;
    for (const auto& p : r.body) out += p.bytes();
    for (std::size_t i = 0; r.multipart && i < r.multipart->pieces(); ++i) out += r.multipart->piece(i).bytes();
    return out;
}

TEST(FileSet, ReadListAndSub) {
    EXPECT_EQ(files.read("assets/app.js"), "0123456789");
    EXPECT_FALSE(files.read("assets"));
    EXPECT_FALSE(files.read("missing"));
    EXPECT_TRUE(files.isDirectory("assets"));
    EXPECT_TRUE(files.isDirectory(""));
    EXPECT_FALSE(files.isDirectory("assets/app.js"));
    // "asset" is a prefix of "assets/app.js" as text but not a whole path segment, so a bare
    // prefix match must not count as a directory.
    EXPECT_FALSE(files.isDirectory("asset"));
    // Order is by byte value, so the space in "a b&.css" sorts before the "p" of "app.js". The
    // nested file shows up only as its directory, "deep/".
    EXPECT_EQ(files.list("assets"), (std::vector<std::string>{"a b&.css", "app.js", "deep/"}));
    EXPECT_EQ(files.list(""), (std::vector<std::string>{"assets/", "blob", "icon.png", "index.html"}));

    auto sub = files.sub("assets");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->read("deep/x.txt"), "x");
    // "index.html" exists in the parent set, so this shows that names outside the chosen directory
    // do not carry over.
    EXPECT_FALSE(sub->read("index.html"));
    EXPECT_FALSE(files.sub("nothing"));
    EXPECT_FALSE(files.sub("blob"));
}

// Redirect targets are relative to the request path: "../app.js" seen from "/assets/app.js/" leads
// to "/assets/app.js", and "assets/" seen from "/assets" leads to "/assets/". "/assets/index.html"
// is redirected although the set has no such file, so that answer follows from the name and not
// from a lookup.
TEST(FileServer, AnswersByPath) {
    struct {
        const char* path;
        int status;
        const char* type;
        const char* body;  // nullptr: not checked
        const char* location;
    } cases[] = {
        {"/assets/app.js", 200, "text/javascript; charset=utf-8", "0123456789", "<none>"},
        {"assets/app.js", 200, "text/javascript; charset=utf-8", "0123456789", "<none>"},
        {"/icon.png", 200, "image/png", nullptr, "<none>"},
        {"/assets/a b&.css", 200, "text/css; charset=utf-8", "body{}", "<none>"},
        {"/blob", 200, "application/octet-stream", nullptr, "<none>"},
        {"/assets/deep/x.txt", 200, "text/plain; charset=utf-8", "x", "<none>"},
        {"/assets/missing.js", 404, "text/plain; charset=utf-8", "404 page not found\n", "<none>"},
        {"/assets/app.js/", 301, "<none>", "", "../app.js"},
        {"/assets", 301, "<none>", "", "assets/"},
        {"/assets/index.html", 301, "<none>", "", "./"},
        {"/index.html", 301, "<none>", "", "./"},
        {"/", 200, "text/html; charset=utf-8", "<!doctype html>", "<none>"},
        // Dot segments reach the file server only escaped ("%2e%2e", "..%2f"):
        // they name nothing, not even a file or page inside the set.
        {"/assets/../../../assets/app.js", 404, "text/plain; charset=utf-8", "404 page not found\n", "<none>"},
        {"/../etc/passwd", 404, "text/plain; charset=utf-8", "404 page not found\n", "<none>"},
        {"/assets/../", 404, "text/plain; charset=utf-8", "404 page not found\n", "<none>"},
        {"/assets/..", 404, "text/plain; charset=utf-8", "404 page not found\n", "<none>"},
        {"/./", 404, "text/plain; charset=utf-8", "404 page not found\n", "<none>"},
        {"/assets/./app.js", 404, "text/plain; charset=utf-8", "404 page not found\n", "<none>"},
        {"/../index.html", 404, "text/plain; charset=utf-8", "404 page not found\n", "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = decideFile(files, c.path, "", "");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(header(r, "Content-Type"), c.type);
        if (c.body) {
            EXPECT_EQ(body(r), c.body);
        }
        EXPECT_EQ(header(r, "Location"), c.location);
        EXPECT_EQ(header(r, "Last-Modified"), "<none>");
        EXPECT_EQ(header(r, "ETag"), "<none>");
    }
}

TEST(FileServer, RedirectKeepsQuery) {
    EXPECT_EQ(header(decideFile(files, "/assets/index.html", "", "", "a=1"), "Location"), "./?a=1");
}

TEST(FileServer, WholeFileCarriesLengthAndAcceptRanges) {
    auto r = decideFile(files, "/assets/app.js", "", "");
    EXPECT_EQ(header(r, "Content-Length"), "10");
    EXPECT_EQ(header(r, "Accept-Ranges"), "bytes");
}

// "assets" has no index.html, so its entries are listed, while "/" answers with its page. A name
// is escaped twice in different ways: the link turns the space into "%20", and the visible text
// turns "&" into "&amp;".
TEST(FileServer, DirectoryListingInNameOrder) {
    auto r = decideFile(files, "/assets/", "", "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(body(r),
              "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
              "<a href=\"a%20b&.css\">a b&amp;.css</a>\n"
              "<a href=\"app.js\">app.js</a>\n"
              "<a href=\"deep/\">deep/</a>\n"
              "</pre>\n");
}

TEST(ParseRange, Table) {
    struct {
        const char* header;
        std::vector<byteRange> want;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"", {}, nullptr},
        {"bytes=0-3", {{0, 4}}, nullptr},
        {"bytes=2-", {{2, 8}}, nullptr},
        {"bytes=-3", {{7, 3}}, nullptr},
        {"bytes=-30", {{0, 10}}, nullptr},
        {"bytes=5-100", {{5, 5}}, nullptr},
        {"bytes=0-0, 4-5", {{0, 1}, {4, 2}}, nullptr},
        {"bytes= 1-2 ,,", {{1, 2}}, nullptr},
        {"bytes=20-30, 1-1", {{1, 1}}, nullptr},
        {"bytes=10-", {}, "invalid range: failed to overlap"},
        {"bytes=-0", {}, "invalid range: failed to overlap"},
        {"bytes=5-4", {}, "invalid range"},
        {"bytes=x-4", {}, "invalid range"},
        {"bytes=4", {}, "invalid range"},
        {"bytes=-", {}, "invalid range"},
        {"bytes=--1", {}, "invalid range"},
        {"items=0-1", {}, "invalid range"},
        {"bytes=99999999999999999999-", {}, "invalid range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        // Every row assumes a file of 10 bytes. An end past the file is cut, so "5-100" gives 5
        // bytes from 5, and "-30" asks for more than there is and gets all 10. A range starting
        // beyond the end is dropped while another still fits; the overlap error appears only when
        // none is left. The row of twenty nines exceeds 64 bits and counts as malformed.
        auto got = parseRange(c.header, 10);
        if (c.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(lib::errorText(got.error()), c.error);
        } else {
            ASSERT_TRUE(got) << lib::errorText(got.error());
            EXPECT_EQ(*got, c.want);
        }
    }
}

TEST(FileServer, SingleRange) {
    auto r = decideFile(files, "/assets/app.js", "bytes=2-4", "");
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(header(r, "Content-Range"), "bytes 2-4/10");
    EXPECT_EQ(header(r, "Content-Length"), "3");
    EXPECT_EQ(body(r), "234");
}

TEST(FileServer, SeveralRangesAsMultipart) {
    auto r = decideFile(files, "/assets/app.js", "bytes=0-1,8-", "");
    EXPECT_EQ(r.status, 206);
    std::string type = header(r, "Content-Type");
    ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
    // The boundary is read back from the header, so the test does not depend on how it is chosen.
    // The expected body has five pieces for two ranges: a head and its data twice, then the
    // closing line. Each delimiter after the first begins with the line break that ends the
    // preceding data.
    std::string boundary = type.substr(type.find('=') + 1);
    EXPECT_EQ(body(r), "--" + boundary +
                           "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n01"
                           "\r\n--" + boundary +
                           "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n89"
                           "\r\n--" + boundary + "--\r\n");
    EXPECT_EQ(header(r, "Content-Length"), std::to_string(body(r).size()));
}

TEST(FileServer, UnsatisfiableRange) {
    auto r = decideFile(files, "/assets/app.js", "bytes=10-", "");
    EXPECT_EQ(r.status, 416);
    EXPECT_EQ(header(r, "Content-Range"), "bytes */10");
    EXPECT_EQ(body(r), "invalid range: failed to overlap\n");

    auto bad = decideFile(files, "/assets/app.js", "bytes=3-1", "");
    EXPECT_EQ(bad.status, 416);
    EXPECT_EQ(header(bad, "Content-Range"), "<none>");
}

// Overlap must be found whatever the order: in "6-8,0-1,1-2" the shared byte 1 lies between the
// last two ranges. Adjacent ranges share nothing and are still sent as parts.
TEST(FileServer, RangesCostingMoreThanTheFileGetTheWholeFile) {
    struct {
        const char* name;
        std::string range;
        int status;
    } cases[] = {
        {"the file over", "bytes=0-9,0-9", 200},
        {"overlapping", "bytes=0-4,3-5", 200},
        {"overlapping, out of order", "bytes=6-8,0-1,1-2", 200},
        {"the same byte twice", "bytes=5-5,5-5", 200},
        {"adjacent", "bytes=0-1,2-3", 206},
        {"out of order, apart", "bytes=8-9,0-1", 206},
    };
    for (const auto& c : cases) {
        auto r = decideFile(files, "/assets/app.js", c.range, "");
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.status == 200) {
            EXPECT_EQ(body(r), "0123456789") << c.name;
        }
    }
}

TEST(FileServer, AtMostSixteenRangesAreSentAsParts) {
    const FileSet letters({{"abc.txt", std::string_view("abcdefghijklmnopqrstuvwxyz0123456789ABCD")}});
    // Single bytes, apart from each other: "bytes=0-0,2-2,...".
    auto apart = [](int count) {
        std::string range = "bytes=0-0";
        // Range i covers the single byte 2i, so 16 ranges end at 30-30, which in the 40-byte file
        // is the character "4".
        for (int i = 1; i < count; ++i) range += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
        return range;
    };
    auto r = decideFile(letters, "/abc.txt", apart(16), "");
    EXPECT_EQ(r.status, 206);
    ASSERT_TRUE(r.multipart);
    EXPECT_EQ(r.multipart->ranges.size(), 16u);
    EXPECT_EQ(header(r, "Content-Length"), std::to_string(body(r).size()));
    EXPECT_NE(body(r).find("Content-Range: bytes 30-30/40\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n4\r\n"),
              std::string::npos);

    // The seventeenth range is 32-32, still inside the file and apart from the others, so only the
    // count can cause the whole file to be sent.
    auto whole = decideFile(letters, "/abc.txt", apart(17), "");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(body(whole), "abcdefghijklmnopqrstuvwxyz0123456789ABCD");
}

// Replies carry no validator that an If-Range value could equal, so the range is ignored and the
// full file is sent with 200.
TEST(FileServer, IfRangeNeverMatches) {
    auto r = decideFile(files, "/assets/app.js", "bytes=0-1", "\"abc\"");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body(r), "0123456789");
}

}  // namespace
