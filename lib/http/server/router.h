// Sends each request to the handler of the most specific matching pattern.
//
// A pattern is "METHOD /path". A path ending in "/" matches everything below
// it; other paths match exactly; "{name}" matches one non-empty segment,
// which the handler reads with Request::pathValue. A GET pattern also serves
// HEAD. The router itself answers requests that nothing fits: 301 to the
// clean form of a path (or to "/dir/" for "/dir"), 405 with "Allow" when only
// other methods match, and 404 otherwise.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/server/handler.h"

namespace lib::http {

// A percent-escaped path or segment decoded; text that is not validly
// escaped is returned as it is.
std::string unescape(std::string_view escaped);

// Text made safe to stand in HTML, also inside attribute values.
std::string htmlEscape(std::string_view s);

// The path with "." and ".." segments resolved and doubled slashes folded,
// keeping a trailing slash ("/x/../y/" gives "/y/").
std::string cleanPath(std::string_view path);

class Router {
public:
    // Adds a pattern such as "GET /api/routes/{id}". Patterns are added
    // before serving starts and never change afterwards.
    void handle(std::string_view pattern, Handler handler);

    // What the router decides for a method and an escaped path.
    struct decision {
        const Handler* handler = nullptr;  // set when a pattern matched
        std::map<std::string, std::string> pathValues;
        std::string redirectPath;          // set for a 301
        std::vector<std::string> allowed;  // set for a 405
    };
    decision decide(std::string_view method, std::string_view path) const;

    boost::asio::awaitable<void> serve(ResponseWriter& w, Request& req) const;

private:
    struct segment {
        std::string text;
        bool wildcard = false;
    };
    struct pattern {
        std::string method;
        std::vector<segment> segments;
        bool subtree = false;  // the path ends in "/"
        Handler handler;
    };

    static bool matches(const pattern& p, const std::vector<std::string>& segments,
                        std::map<std::string, std::string>* values);
    static bool moreSpecific(const pattern& a, const pattern& b);
    const pattern* find(std::string_view method, std::string_view path, std::map<std::string, std::string>* values) const;
    void collectMethods(std::string_view path, std::vector<std::string>& methods) const;

    std::vector<pattern> patterns_;
};

// Replies with status, "text/plain; charset=utf-8", "nosniff" and the
// message followed by a line feed.
boost::asio::awaitable<void> writeTextError(ResponseWriter& w, std::string_view message, int status);

// Redirects to `location` with `status`; GET replies carry a short HTML link.
boost::asio::awaitable<void> redirect(ResponseWriter& w, const Request& req, std::string_view location, int status);

}  // namespace lib::http
