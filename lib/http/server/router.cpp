/*
 * Turns a method and path into a handler call, a redirect or an error reply. decide does the
 * choosing without any I/O: it cleans the path, scans the patterns for the most specific match and
 * returns a decision, which serve then carries out through the ResponseWriter. Patterns and paths
 * are compared segment by segment, and a trailing slash counts as an empty last segment. The
 * decision points at a handler inside patterns_, so handle must not run once requests are served:
 * a growing vector would move the patterns away.
 */
#include "lib/http/server/router.h"

#include <algorithm>
#include <boost/url/decode_view.hpp>
#include <stdexcept>

#include "lib/text.h"

namespace lib::http {
namespace {

std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> segments;
    // A path without a leading slash gives no segments, and no pattern matches that: an exact one
    // has at least one segment, and a subtree needs more than its own count.
    if (path.empty() || path[0] != '/') return segments;
    for (auto piece : split(path.substr(1), "/")) segments.emplace_back(piece);
    return segments;
}

}  // namespace

std::string unescape(std::string_view segment) {
    auto decoded = boost::urls::make_pct_string_view(segment);
    if (!decoded) return std::string(segment);
    std::string out;
    decoded->decode({}, boost::urls::string_token::assign_to(out));
    return out;
}

std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string cleanPath(std::string_view path) {
    std::string p = path.empty() || path[0] != '/' ? "/" + std::string(path) : std::string(path);
    // The kept pieces are views into p, which must stay alive and unchanged until clean is built.
    std::vector<std::string_view> kept;
    for (auto piece : split(std::string_view(p).substr(1), "/")) {
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            // A ".." at the root has nothing to remove and is dropped, so "/../a" gives "/a".
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(piece);
    }
    std::string clean;
    for (auto piece : kept) {
        clean += '/';
        clean.append(piece);
    }
    if (clean.empty()) clean = "/";
    if (p.back() == '/' && clean != "/") clean += '/';
    return clean;
}

void Router::handle(std::string_view text, Handler handler) {
    auto space = text.find(' ');
    if (space == std::string_view::npos) throw std::invalid_argument("pattern needs a method: " + std::string(text));
    pattern p;
    p.method = std::string(text.substr(0, space));
    auto path = text.substr(space + 1);
    if (path.empty() || path[0] != '/') throw std::invalid_argument("pattern path must start with /: " + std::string(text));
    p.subtree = path.back() == '/';
    // Cuts the leading slash and a subtree's trailing one: "/a/" has size 3, and 3 - 2 = 1
    // character leaves "a". For "/" the count 1 - 2 wraps to a huge value, which substr cuts to
    // the empty rest. That pattern then has no segments and matches every path with a leading
    // slash.
    auto body = path.substr(1, path.size() - (p.subtree ? 2 : 1));
    if (!body.empty() || !p.subtree) {
        for (auto piece : split(body, "/")) {
            // A wildcard needs a name, so "{}" is a literal. Literals are stored as written but
            // compared with decoded segments: a space in a pattern is a plain space, not "%20".
            bool wildcard = piece.size() > 2 && piece.front() == '{' && piece.back() == '}';
            p.segments.push_back({std::string(wildcard ? piece.substr(1, piece.size() - 2) : piece), wildcard});
        }
    }
    p.handler = std::move(handler);
    patterns_.push_back(std::move(p));
}

bool Router::matches(const pattern& p, const std::vector<std::string>& segments,
                     std::map<std::string, std::string>* values) {
    if (p.subtree ? segments.size() <= p.segments.size() : segments.size() != p.segments.size()) {
        // A subtree pattern needs at least one more (possibly empty) segment: "/a/" is "a" and "".
        return false;
    }
    for (std::size_t i = 0; i < p.segments.size(); ++i) {
        const auto& want = p.segments[i];
        // Decoding comes after the split, so an escaped slash stays inside its segment: "/a%2Fb"
        // is the one segment "a/b".
        std::string got = unescape(segments[i]);
        if (want.wildcard) {
            if (got.empty()) return false;
            if (values) (*values)[want.text] = got;
        } else if (want.text != got) {
            return false;
        }
    }
    return true;
}

// Literal segments beat wildcards, exact paths beat subtrees, deeper
// subtrees beat shallower ones.
bool Router::moreSpecific(const pattern& a, const pattern& b) {
    std::size_t common = std::min(a.segments.size(), b.segments.size());
    // The first position where just one side is a wildcard decides: "/a/{y}" beats "/{x}/b". On a
    // full tie the result is false, so find keeps the pattern added first.
    for (std::size_t i = 0; i < common; ++i) {
        if (a.segments[i].wildcard != b.segments[i].wildcard) return !a.segments[i].wildcard;
    }
    if (a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size();
    return !a.subtree && b.subtree;
}

const Router::pattern* Router::find(std::string_view method, std::string_view path,
                                    std::map<std::string, std::string>* values) const {
    auto segments = splitPath(path);
    const pattern* best = nullptr;
    for (const auto& p : patterns_) {
        bool methodFits = p.method == method || (method == "HEAD" && p.method == "GET");
        if (!methodFits || !matches(p, segments, nullptr)) continue;
        if (!best || moreSpecific(p, *best)) best = &p;
    }
    // Values are read in a second pass for the winner alone, so that losing patterns leave no
    // names in the map.
    if (best && values) matches(*best, segments, values);
    return best;
}

void Router::collectMethods(std::string_view path, std::vector<std::string>& methods) const {
    auto segments = splitPath(path);
    for (const auto& p : patterns_) {
        if (!matches(p, segments, nullptr)) continue;
        methods.push_back(p.method);
        if (p.method == "GET") methods.emplace_back("HEAD");
    }
}

Router::decision Router::decide(std::string_view method, std::string_view path) const {
    decision d;
    std::string clean = method == "CONNECT" ? std::string(path) : cleanPath(path);
    const pattern* found = find(method, clean, &d.pathValues);
    // A subtree match is exact just for the subtree's own root: "/a/" has 2 slashes for 1 segment,
    // while "/a/b/" has 3 and lies below it.
    bool exact = found && (!found->subtree || (clean.back() == '/' && std::count(clean.begin(), clean.end(), '/') ==
                                                                          static_cast<long>(found->segments.size()) + 1));
    // This comes before the redirect to the clean path, so "/x/../dir" reaches "/dir/" in one
    // redirect, not two.
    if (method != "CONNECT" && !exact && !clean.empty() && clean.back() != '/') {
        // "/dir" for a registered "/dir/": send the client to the directory.
        const pattern* withSlash = find(method, clean + "/", nullptr);
        // The slash count must equal the segment count, as for "/dir" and "/dir/". Without this
        // test "/a/b" under the subtree "/a/" would be redirected to "/a/b/" instead of served.
        if (withSlash && withSlash->subtree &&
            std::count(clean.begin(), clean.end(), '/') == static_cast<long>(withSlash->segments.size())) {
            d.redirectPath = clean + "/";
            return d;
        }
    }
    if (method != "CONNECT" && clean != path) {
        d.redirectPath = clean;
        return d;
    }
    if (found) {
        d.handler = &found->handler;
        return d;
    }
    d.pathValues.clear();
    collectMethods(clean, d.allowed);
    // Covers "/dir" when "/dir/" is registered for other methods. Both calls may add the same
    // method, hence the sort, which unique needs to find duplicates.
    if (!clean.empty() && clean.back() != '/') collectMethods(clean + "/", d.allowed);
    std::sort(d.allowed.begin(), d.allowed.end());
    d.allowed.erase(std::unique(d.allowed.begin(), d.allowed.end()), d.allowed.end());
    return d;
}

boost::asio::awaitable<void> Router::serve(ResponseWriter& w, Request& req) const {
    auto d = decide(req.method, req.path);
    if (!d.redirectPath.empty()) {
        std::string location = d.redirectPath;
        if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
        co_await redirect(w, req, location, 301);
        co_return;
    }
    if (d.handler) {
        for (auto& [name, value] : d.pathValues) req.setPathValue(name, value);
        co_await (*d.handler)(w, req);
        co_return;
    }
    if (!d.allowed.empty()) {
        std::string allow;
        for (const auto& m : d.allowed) allow += (allow.empty() ? "" : ", ") + m;
        w.header().set("Allow", allow);
        co_await writeTextError(w, "Method Not Allowed", 405);
        co_return;
    }
    co_await writeTextError(w, "404 page not found", 404);
}

boost::asio::awaitable<void> writeTextError(ResponseWriter& w, std::string_view message, int status) {
    // A length set earlier belongs to another body, and write would refuse a message longer than
    // it.
    w.header().erase("Content-Length");
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    co_await w.write(std::string(message) + "\n");
}

boost::asio::awaitable<void> redirect(ResponseWriter& w, const Request& req, std::string_view location, int status) {
    bool hadType = w.header().find("Content-Type") != w.header().end();
    w.header().set("Location", std::string(location));
    if (!hadType && (req.method == "GET" || req.method == "HEAD")) {
        w.header().set("Content-Type", "text/html; charset=utf-8");
    }
    w.writeHeader(status);
    // A caller that set its own Content-Type gets no link body. HEAD gets the same type as GET but
    // no body.
    if (!hadType && req.method == "GET") {
        co_await w.write("<a href=\"" + htmlEscape(location) + "\">" + std::string(statusText(status)) + "</a>.\n\n");
    }
}

}  // namespace lib::http
