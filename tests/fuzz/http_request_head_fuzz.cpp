// The head of a request as the server reads and checks it: the parser with
// the server's limits, fed the input in pieces as socket reads deliver it,
// then the server's own checks of the head, then the body to its end. Nothing
// may throw. A refused head is answered with a reply that closes the
// connection; an accepted one has a version the server speaks, one Host
// where HTTP/1.1 needs it, and a body framed by its length or by one
// "chunked" coding.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "lib/http/server/request_head.h"
#include "lib/text.h"

namespace {

namespace beasthttp = boost::beast::http;

void require(bool holds) {
    if (!holds) std::abort();
}

// Parses what a socket would have delivered by now, and delivers one more
// piece whenever the parser needs more, keeping unparsed bytes as the
// server's buffer does. Returns need_more once the input has run out, {}
// once `done` holds or the body buffer is full, or the parser's error.
template <class Done>
boost::system::error_code feed(lib::http::requestParser& parser, std::string_view input, std::size_t piece,
                               std::size_t& consumed, std::size_t& delivered, Done done) {
    while (!done()) {
        boost::system::error_code ec;
        auto used = parser.put(boost::asio::buffer(input.data() + consumed, delivered - consumed), ec);
        consumed += used;
        if (ec == beasthttp::error::need_buffer) return {};
        if (ec == beasthttp::error::need_more || (!ec && used == 0)) {
            if (delivered == input.size()) return beasthttp::error::need_more;
            delivered = std::min(input.size(), delivered + piece);
            continue;
        }
        if (ec) return ec;
    }
    return {};
}

void checkAccepted(const lib::http::requestParser& parser, const lib::http::Request& req) {
    require(req.version == 10 || req.version == 11);
    auto hosts = req.header.count(beasthttp::field::host);
    require(hosts <= 1 && (req.version == 10 || hosts == 1));
    auto [begin, end] = req.header.equal_range(beasthttp::field::transfer_encoding);
    require(begin == end || (std::next(begin) == end && lib::equalFoldASCII(begin->value(), "chunked")));
    auto declared = parser.content_length();
    require(req.contentLength.has_value() == declared.has_value() && (!declared || *req.contentLength == *declared));
    if (!req.target.empty() && req.target[0] == '/') require(!req.path.empty() && req.path[0] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // Reads of varying sizes split the head at every kind of place.
    std::size_t piece = 1 + size % 61;
    lib::http::requestParser parser(lib::http::maxHeaderBytes);
    std::size_t consumed = 0, delivered = 0;

    auto ec = feed(parser, input, piece, consumed, delivered, [&] { return parser.is_header_done(); });
    if (ec == beasthttp::error::need_more) return 0;  // the client has not finished its head
    if (ec) {
        auto reply = lib::http::unreadableHead(ec).reply();
        require(reply.starts_with("HTTP/1.1 4") && reply.find("\r\nConnection: close\r\n\r\n") != std::string::npos);
        return 0;
    }
    lib::http::Request req;
    if (auto refusal = lib::http::readRequestHead(parser, req)) {
        auto reply = refusal->reply();
        require(reply.starts_with("HTTP/1.1 " + refusal->status + "\r\n") && reply.ends_with("\r\n\r\n" + refusal->body));
        return 0;
    }
    checkAccepted(parser, req);

    // The body, into a small buffer as handlers read it, with the rest of the
    // input at hand: Beast's chunk parser asserts, in builds with assertions,
    // that a read after a last chunk's cut-off trailer brings two bytes or more.
    delivered = input.size();
    char scratch[512];
    auto& body = parser.get().body();
    while (!parser.is_done()) {
        body.data = scratch;
        body.size = sizeof scratch;
        ec = feed(parser, input, piece, consumed, delivered, [&] { return parser.is_done(); });
        if (ec == beasthttp::error::need_more) {
            parser.put_eof(ec);
            break;
        }
        if (ec) break;
    }
    return 0;
}
