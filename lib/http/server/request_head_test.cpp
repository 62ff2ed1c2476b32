/*
 * Feeds literal HTTP heads, as bytes in memory, to the same parser and checks the server runs, and
 * compares what comes out. Each request case goes through verdict, which makes a fresh parser,
 * picks the refusal of either the parser or readRequestHead, and flattens it to one string. Tests
 * that look at the request itself pass a pointer and get it moved out. The last test leaves
 * requests aside and drives the response parser, whose oversized fields must end in an error code
 * too.
 */
#include "lib/http/server/request_head.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>

namespace {

using lib::http::headRefusal;
using lib::http::Request;
using lib::http::requestParser;

// What the server makes of a request head: the refusal's status and body,
// or "served" when a handler gets the request.
std::string verdict(const std::string& head, Request* out = nullptr) {
    // The server's own limit, so that a 431 here starts at the same size as in service.
    requestParser parser(lib::http::maxHeaderBytes);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(head), ec);
    // Running out of input is an error code as well, and would otherwise pass for a 400: a case
    // that lacks its closing blank line must not look like a refusal.
    EXPECT_NE(ec, boost::beast::http::error::need_more) << "the head is not complete";
    std::optional<headRefusal> refusal;
    Request req;
    // After a parse error the head is not examined, and req keeps its defaults.
    if (ec) refusal = lib::http::unreadableHead(ec);
    else refusal = lib::http::readRequestHead(parser, req);
    // Handed over even when refused, possibly half filled, so callers check for "served" before
    // they read it.
    if (out) *out = std::move(req);
    return refusal ? refusal->status + " | " + refusal->body : "served";
}

std::string withField(const std::string& field) { return "GET / HTTP/1.1\r\nHost: x\r\n" + field + "\r\n\r\n"; }

TEST(RequestHead, ServedOrRefused) {
    // The status shows up twice because refused() starts the body with it. The 501 is built
    // directly, with a body of its own.
    const std::string tooManyHosts = "400 Bad Request | 400 Bad Request: too many Host headers";
    const std::string unsupported = "501 Not Implemented | Unsupported transfer encoding";
    // The sizes near 65533 test the limit on a single name or value, which applies well below
    // maxHeaderBytes (1048576 + 4096 = 1052672). Only the last case is larger than the whole block
    // may be.
    struct {
        std::string head, want;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "served"},
        {"GET / HTTP/1.0\r\n\r\n", "served"},
        {"GET / HTTP/1.1\r\n\r\n", "400 Bad Request | 400 Bad Request: missing required Host header"},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", tooManyHosts},
        {"GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", tooManyHosts},
        // The parser itself reads no version but 1.0 and 1.1.
        {"GET / HTTP/1.2\r\nHost: x\r\n\r\n", "400 Bad Request | 400 Bad Request"},
        {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", "400 Bad Request | 400 Bad Request"},
        {"GET http://[::1 HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request | 400 Bad Request"},
        {"GARBAGE\r\n\r\n", "400 Bad Request | 400 Bad Request"},
        // Body framing: a length, or exactly one "chunked" coding.
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "served"},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n", "served"},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n", unsupported},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", unsupported},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n", unsupported},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", unsupported},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", unsupported},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n",
         unsupported},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
         "400 Bad Request | 400 Bad Request"},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
         "400 Bad Request | 400 Bad Request"},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n", "served"},
        // Fields that do not fit the header container, and header blocks over the limit.
        {withField("X-Big: " + std::string(65533, 'a')), "served"},
        {withField(std::string(65533, 'X') + ": v"), "served"},
        {withField("X-Big: " + std::string(65534, 'a')), "431 Request Header Fields Too Large | 431 Request Header "
                                                         "Fields Too Large"},
        {withField(std::string(65534, 'X') + ": v"), "431 Request Header Fields Too Large | 431 Request Header "
                                                     "Fields Too Large"},
        {withField("X-Big: " + std::string(lib::http::maxHeaderBytes, 'a')),
         "431 Request Header Fields Too Large | 431 Request Header Fields Too Large"},
    };
    for (const auto& c : cases) {
        // Cut to 120 characters, since some heads run to a megabyte.
        EXPECT_EQ(verdict(c.head), c.want) << c.head.substr(0, 120);
    }
}

TEST(RequestHead, FillsTheRequest) {
    Request req;
    // The target is split at the first "?". The path keeps its escape undecoded, and "%zz" passes
    // because the query is never parsed.
    ASSERT_EQ(verdict("PUT /a%20b/?x=%zz;y HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\n", &req), "served");
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.target, "/a%20b/?x=%zz;y");
    EXPECT_EQ(req.path, "/a%20b/");
    EXPECT_EQ(req.rawQuery, "x=%zz;y");
    // Major times ten plus minor, so HTTP/1.1 is 11.
    EXPECT_EQ(req.version, 11u);
    EXPECT_EQ(req.contentLength, 7u);
    // The parser is gone by now: the fields live on because they were moved into the request.
    EXPECT_EQ(lib::http::firstValue(req.header, "host"), "x");
}

TEST(RequestHead, PathOfEachTargetForm) {
    struct {
        std::string requestLine, path;
    } cases[] = {
        {"GET /a/b?q HTTP/1.1", "/a/b"},
        {"GET http://x/a/b?q HTTP/1.1", "/a/b"},
        {"OPTIONS * HTTP/1.1", "*"},
        // A host and port: nothing for a router to match.
        {"CONNECT example.com:443 HTTP/1.1", ""},
        // A path: read as one, so that a router sees where it leads.
        {"CONNECT /api/routes HTTP/1.1", "/api/routes"},
        {"CONNECT /a/b?q HTTP/1.1", "/a/b"},
    };
    for (const auto& c : cases) {
        Request req;
        // Every case gets a Host, as an HTTP/1.1 head without one is refused before its target is
        // looked at.
        ASSERT_EQ(verdict(c.requestLine + "\r\nHost: x\r\n\r\n", &req), "served") << c.requestLine;
        EXPECT_EQ(req.path, c.path) << c.requestLine;
    }
}

TEST(RequestHead, RefusalReplyClosesTheConnection) {
    // The reply carries no Content-Length, so only the close tells the client where the body ends.
    headRefusal refusal{"501 Not Implemented", "Unsupported transfer encoding"};
    EXPECT_EQ(refusal.reply(),
              "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
              "Unsupported transfer encoding");
}

// An answer's fields, trailers included, fail the parse with header_limit
// instead of throwing when they do not fit.
TEST(BoundedParser, OversizedAnswerFieldsFailTheParse) {
    // The last answer hides its large field in the trailer, after the zero chunk.
    struct {
        std::string answer;
        bool fits;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(65533, 'a') + "\r\nContent-Length: 0\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(65534, 'a') + "\r\nContent-Length: 0\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\n" + std::string(70000, 'X') + ": v\r\nContent-Length: 0\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Big: " + std::string(65534, 'a') + "\r\n\r\n",
         false},
    };
    for (const auto& c : cases) {
        // 10485760 bytes, far more than any answer here, so a failure comes from one field's size.
        lib::http::responseParser parser(10 << 20);
        // Without this, put stops after the header and never reaches the trailer.
        parser.eager(true);
        char scratch[64];
        parser.get().body().data = scratch;
        parser.get().body().size = sizeof scratch;
        boost::system::error_code ec;
        parser.put(boost::asio::buffer(c.answer), ec);
        if (c.fits) {
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_TRUE(parser.is_done());
        } else {
            EXPECT_EQ(ec, boost::beast::http::error::header_limit) << ec.message();
        }
    }
}

}  // namespace
