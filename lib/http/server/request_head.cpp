#include "lib/http/server/request_head.h"

#include <boost/url/parse.hpp>

#include "lib/text.h"

namespace lib::http {
namespace {

namespace beasthttp = boost::beast::http;

headRefusal refused(std::string_view status, std::string_view detail = {}) {
    std::string body(status);
    if (!detail.empty()) body += ": " + std::string(detail);
    return {std::string(status), std::move(body)};
}

// Fills path and query from the request target, as a server must read it.
// The query is taken as it came, broken escapes and all: only the path has to
// be well formed. A CONNECT names a host and port and has no path, unless its
// target is a path after all, which is then read as any other: a handler must
// never see a target that starts with "/" without its path.
bool parseTarget(Request& req) {
    const std::string& target = req.target;
    if (req.method == "CONNECT" && !target.starts_with('/')) return !target.empty();
    if (target == "*") {
        req.path = "*";
        return true;
    }
    auto question = target.find('?');
    std::string_view beforeQuery = std::string_view(target).substr(0, question);
    if (question != std::string::npos) req.rawQuery = target.substr(question + 1);
    auto parsed = !beforeQuery.empty() && beforeQuery[0] == '/' ? boost::urls::parse_origin_form(beforeQuery)
                                                                 : boost::urls::parse_absolute_uri(beforeQuery);
    if (!parsed) return false;
    req.path = std::string(parsed->encoded_path());
    return true;
}

// A body is framed by its length or by one "chunked" coding. Any other
// coding could make this server read the body one way and whoever sent the
// request another, and the rest of the bytes would pass for a next request.
bool framedUnderstandably(const Fields& header) {
    auto [begin, end] = header.equal_range(beasthttp::field::transfer_encoding);
    if (begin == end) return true;
    return std::next(begin) == end && equalFoldASCII(begin->value(), "chunked");
}

}  // namespace

std::string headRefusal::reply() const {
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

headRefusal unreadableHead(const boost::system::error_code& ec) {
    if (ec == beasthttp::error::header_limit) return refused("431 Request Header Fields Too Large");
    return refused("400 Bad Request");
}

std::optional<headRefusal> readRequestHead(requestParser& parser, Request& req) {
    auto& message = parser.get();
    req.method = std::string(message.method_string());
    req.target = std::string(message.target());
    req.version = message.version();
    req.header = std::move(message.base());
    if (auto length = parser.content_length()) req.contentLength = *length;

    if (req.version != 10 && req.version != 11) {
        return refused("505 HTTP Version Not Supported", "unsupported protocol version");
    }
    auto hosts = req.header.count(beasthttp::field::host);
    if (req.version == 11 && hosts == 0) return refused("400 Bad Request", "missing required Host header");
    if (hosts > 1) return refused("400 Bad Request", "too many Host headers");
    if (!parseTarget(req)) return refused("400 Bad Request");
    if (!framedUnderstandably(req.header)) return headRefusal{"501 Not Implemented", "Unsupported transfer encoding"};
    return std::nullopt;
}

}  // namespace lib::http
