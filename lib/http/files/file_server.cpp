/*
 * Answers requests for files out of a set of names and bytes held in memory. decideFile turns a
 * path and its range headers into a complete fileReply (an error, a redirect, a listing, a whole
 * file or parts of one) without any I/O, and the handler from fileServer writes that reply out.
 * Body pieces carry either text of their own or views into the set's data, so that data must
 * outlive the reply. A multipart body is produced piece by piece, once to count its length and
 * again to send it.
 */
#include "lib/http/files/file_server.h"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <random>

#include "lib/http/headers.h"
#include "lib/http/server/router.h"
#include "lib/text.h"

namespace lib::http {
namespace {

// substr stops at the end of a shorter string, so the comparison then simply fails.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Trailing slashes are dropped first, so "/docs/" gives "docs"; "/" alone gives an empty name.
std::string_view baseName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The name of the set that a request path points at: cleaned, so that no
// ".." can climb above the root, and without leading or trailing slashes.
std::string setName(std::string_view requestPath) {
    std::string clean = cleanPath(requestPath);
    while (!clean.empty() && clean.back() == '/') clean.pop_back();
    // Names in the set have no leading slash, so the first character is cut off, which counts on
    // the path starting with one. "/docs/" becomes "docs" and "/" becomes "", the root.
    return clean.empty() ? clean : clean.substr(1);
}

// A "." or ".." segment: the router cleans the escaped path, so one that
// reaches the file server came escaped ("%2e%2e") and names nothing here.
bool hasDotSegment(std::string_view path) {
    for (auto segment : split(path, "/")) {
        // Only whole segments count, so a name such as "a..b" passes.
        if (segment == "." || segment == "..") return true;
    }
    return false;
}

std::optional<std::uint64_t> parseNumber(std::string_view s) {
    std::uint64_t n = 0;
    if (s.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole text must be digits: "12x" stops early and "-5" or "+5" does not parse. Values
    // that overflow 64 bits or exceed INT64_MAX are refused as well.
    if (ec != std::errc() || end != s.data() + s.size() || n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return n;
}

// Text that is not plainly binary is sent as plain text; the rest as bytes.
std::string_view sniffedType(std::string_view data) {
    // Only the first 512 bytes are looked at. Bytes from 0x80 up count as text, which lets UTF-8
    // through, and an empty file is text too.
    for (unsigned char c : data.substr(0, 512)) {
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

// Escapes a file name for use as a relative link.
std::string linkEscape(std::string_view name) {
    std::string out;
    // The bytes are taken as unsigned because isalnum is undefined for negative values.
    for (unsigned char c : name) {
        if (std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=@").find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            // "?" and "#" must end up here, since they would start a query or a fragment, and so
            // must "%" itself. A space becomes "%20".
            out += fmt::format("%{:02X}", c);
        }
    }
    // A first segment holding ":" would read as a scheme.
    if (auto colon = out.find(':'); colon != std::string::npos && out.find('/') > colon) out = "./" + out;
    return out;
}

std::string randomBoundary() {
    // One generator per thread needs no lock.
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    std::string out;
    for (int i = 0; i < 4; ++i) out += fmt::format("{:016x}", generator());
    // Four draws give 64 hex digits, of which 60 are kept: multipart boundaries may have at most
    // 70 characters.
    return out.substr(0, 60);
}

fileReply textError(int status, std::string message) {
    fileReply reply;
    reply.status = status;
    // "nosniff" keeps a browser from treating the message as anything but plain text.
    reply.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
    reply.body.push_back({{}, std::move(message) + "\n"});
    return reply;
}

// The callers pass relative locations, which the client resolves against the URL it asked for.
// They therefore stay right behind stripPrefix: "docs/" in answer to "/static/docs" leads to
// "/static/docs/". The query is appended as it came, still escaped.
fileReply localRedirect(std::string location, std::string_view rawQuery) {
    if (!rawQuery.empty()) location += "?" + std::string(rawQuery);
    fileReply reply;
    reply.status = 301;
    reply.headers = {{"Location", std::move(location)}};
    return reply;
}

fileReply directoryListing(const FileSet& root, std::string_view dir) {
    std::string page = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& entry : root.list(dir)) {
        // The name is escaped in two ways, as a link for the target and as HTML for the visible
        // text. A subdirectory keeps its final slash in both, so its link needs no redirect.
        page += "<a href=\"" + linkEscape(entry) + "\">" + htmlEscape(entry) + "</a>\n";
    }
    page += "</pre>\n";
    fileReply reply;
    reply.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    reply.body.push_back({{}, std::move(page)});
    return reply;
}

// The last position is inclusive: start 0 and length 500 of 1000 bytes give "bytes 0-499/1000".
// The length must be at least 1, or the subtraction would go below the start; parseRange yields no
// shorter range.
std::string contentRange(const byteRange& r, std::uint64_t size) {
    return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

// Whether the ranges asked for are answered as ranges, or with the whole
// file: not when there are many, when they overlap, or when they add up to
// more than the file.
bool worthSending(std::vector<byteRange> ranges, std::uint64_t size) {
    // The ranges are taken by value, so the sorting below leaves the caller's order alone and the
    // parts go out in the order asked for.
    if (ranges.size() > maxRanges) return false;
    std::sort(ranges.begin(), ranges.end(), [](const byteRange& a, const byteRange& b) { return a.start < b.start; });
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        // Once sorted, comparing neighbours is enough. 0-99 and 50-149 overlap because 50 < 0 +
        // 100, while 0-99 and 100-149 only touch and pass.
        if (i > 0 && ranges[i].start < ranges[i - 1].start + ranges[i - 1].length) return false;
        total += ranges[i].length;
    }
    return total <= size;
}

fileReply fileContent(std::string_view name, std::string_view data, std::string_view range, std::string_view ifRange) {
    std::string type(contentTypeByExtension(name));
    if (type.empty()) type = sniffedType(data);
    std::uint64_t size = data.size();

    // Without a validator no "If-Range" can match, so such a request gets
    // the whole file.
    std::vector<byteRange> ranges;
    if (!range.empty() && ifRange.empty()) {
        auto parsed = parseRange(range, size);
        if (!parsed) {
            auto reply = textError(416, lib::errorText(parsed.error()));
            if (lib::errorText(parsed.error()) == "invalid range: failed to overlap") {
                reply.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
            }
            return reply;
        }
        ranges = std::move(*parsed);
        // An empty list means the whole file below, which is also what a header without any range
        // in it, such as "bytes=", leads to.
        if (!worthSending(ranges, size)) ranges.clear();
    }

    fileReply reply;
    reply.headers.emplace_back("Accept-Ranges", "bytes");
    if (ranges.empty()) {
        reply.headers.emplace_back("Content-Type", type);
        reply.body.push_back({data, {}});
    } else if (ranges.size() == 1) {
        reply.status = 206;
        reply.headers.emplace_back("Content-Type", type);
        reply.headers.emplace_back("Content-Range", contentRange(ranges[0], size));
        reply.body.push_back({data.substr(ranges[0].start, ranges[0].length), {}});
    } else {
        reply.status = 206;
        // The ranges are moved away here, so later code must go through reply.multipart. The
        // header takes its boundary from the stored parts, which keeps it equal to the one in the
        // body.
        auto& parts = reply.multipart.emplace(multipartRanges{data, std::move(ranges), randomBoundary(), type});
        reply.headers.emplace_back("Content-Type", "multipart/byteranges; boundary=" + parts.boundary);
    }
    // A multipart reply leaves the body list empty, so just one of the two sums contributes.
    std::uint64_t length = reply.multipart ? reply.multipart->length() : 0;
    for (const auto& p : reply.body) length += p.bytes().size();
    reply.headers.emplace_back("Content-Length", std::to_string(length));
    return reply;
}

}  // namespace

// Odd pieces are file bytes and even ones the text around them. With two ranges, 0 and 2 are part
// headers, 1 and 3 the bytes of the ranges, and 4 the closing boundary. The line break before a
// boundary belongs to the boundary, not to the part, so the very first one goes without.
bodyPiece multipartRanges::piece(std::size_t i) const {
    if (i % 2 == 1) {
        const auto& r = ranges[i / 2];
        return {file.substr(r.start, r.length), {}};
    }
    std::string head = i == 0 ? "" : "\r\n";
    if (i / 2 == ranges.size()) return {{}, head + "--" + boundary + "--\r\n"};
    return {{}, head + "--" + boundary + "\r\nContent-Range: " + contentRange(ranges[i / 2], file.size()) +
                    "\r\nContent-Type: " + type + "\r\n\r\n"};
}

// Counting the very pieces that are sent keeps "Content-Length" exact. The texts are built twice
// for it, but the file bytes are only viewed.
std::uint64_t multipartRanges::length() const {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < pieces(); ++i) n += piece(i).bytes().size();
    return n;
}

std::optional<std::string_view> FileSet::read(std::string_view name) const {
    auto it = files_.find(name);
    if (it == files_.end()) return std::nullopt;
    return it->second;
}

// Directories are not stored; one exists when some file name starts with it and a slash. The slash
// keeps "doc" from matching "docs/a.txt". If any name has the prefix, lower_bound lands on such a
// name, so one lookup decides. The root counts as a directory unless the set is empty.
bool FileSet::isDirectory(std::string_view name) const {
    if (name.empty()) return !files_.empty();
    std::string prefix = std::string(name) + "/";
    auto it = files_.lower_bound(prefix);
    return it != files_.end() && startsWith(it->first, prefix);
}

std::vector<std::string> FileSet::list(std::string_view dir) const {
    std::string prefix = dir.empty() ? "" : std::string(dir) + "/";
    std::vector<std::string> entries;
    for (auto it = files_.lower_bound(prefix); it != files_.end() && startsWith(it->first, prefix); ++it) {
        std::string_view rest = std::string_view(it->first).substr(prefix.size());
        auto slash = rest.find('/');
        // What follows the first slash is cut but the slash stays, marking a subdirectory: listing
        // "docs" turns "docs/img/a.png" into "img/".
        std::string entry(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1));
        // Files below one subdirectory are neighbours in the map, so a look at the last entry
        // keeps a large subdirectory from piling up copies.
        if (entries.empty() || entries.back() != entry) entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    return entries;
}

Result<FileSet> FileSet::sub(std::string_view dir) const {
    if (!isDirectory(dir)) return fail(newError("sub " + std::string(dir) + ": not a directory"));
    std::string prefix = std::string(dir) + "/";
    std::map<std::string, std::string_view, std::less<>> below;
    for (auto it = files_.lower_bound(prefix); it != files_.end() && startsWith(it->first, prefix); ++it) {
        // Only the names are rewritten. The values are views of the same bytes, which must outlive
        // the new set too.
        below.emplace(it->first.substr(prefix.size()), it->second);
    }
    return FileSet(std::move(below));
}

std::string_view contentTypeByExtension(std::string_view name) {
    static const std::map<std::string_view, std::string_view> types = {
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ico", "image/vnd.microsoft.icon"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
    };
    // Directories are removed first, so the dot in "v1.2/readme" is not taken for an extension.
    // The last dot counts, and case does not: "app.min.JS" gives ".js".
    auto base = baseName(name);
    auto dot = base.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string ext = toLowerASCII(base.substr(dot));
    auto it = types.find(ext);
    // An empty result makes fileContent judge the type by the data.
    return it == types.end() ? std::string_view{} : it->second;
}

// A malformed range fails the whole header, while one that lies outside the file is only skipped.
// For 1000 bytes, "bytes=0-99,2000-,-50" gives start 0 with length 100 and start 950 with length
// 50.
Result<std::vector<byteRange>> parseRange(std::string_view header, std::uint64_t size) {
    const auto invalid = [] { return fail(newError("invalid range")); };
    if (header.empty()) return std::vector<byteRange>{};
    if (!startsWith(header, "bytes=")) return invalid();
    header.remove_prefix(6);
    std::vector<byteRange> ranges;
    bool noOverlap = false;
    while (true) {
        auto comma = header.find(',');
        std::string_view part = trimBlanks(header.substr(0, comma));
        // Empty list elements, as in "0-1,,5-6", are passed over.
        if (!part.empty()) {
            auto dash = part.find('-');
            if (dash == std::string_view::npos) return invalid();
            std::string_view first = trimBlanks(part.substr(0, dash));
            std::string_view last = trimBlanks(part.substr(dash + 1));
            byteRange r;
            if (first.empty()) {
                // A suffix: the last n bytes. Asking for none of them cannot
                // be satisfied.
                auto n = parseNumber(last);
                if (!n) return invalid();
                if (*n == 0 || size == 0) {
                    noOverlap = true;
                } else {
                    // A suffix longer than the file means all of it: "-5000" of 1000 bytes gives
                    // start 0 and length 1000.
                    r.length = std::min(*n, size);
                    r.start = size - r.length;
                    ranges.push_back(r);
                }
            } else {
                auto start = parseNumber(first);
                if (!start) return invalid();
                // Positions count from 0, so a start equal to the size is already past the last
                // byte.
                if (*start >= size) {
                    noOverlap = true;
                } else {
                    r.start = *start;
                    if (last.empty()) {
                        r.length = size - r.start;
                    } else {
                        auto end = parseNumber(last);
                        if (!end || *end < r.start) return invalid();
                        // The end is inclusive and cut to the last byte: "900-5000" of 1000 bytes
                        // gives 999 - 900 + 1 = 100. size - 1 cannot wrap, since a start below the
                        // size means the file is not empty.
                        r.length = std::min(*end, size - 1) - r.start + 1;
                    }
                    ranges.push_back(r);
                }
            }
        }
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    // One usable range is enough for success; the failure is for headers where none is left.
    if (noOverlap && ranges.empty()) return fail(newError("invalid range: failed to overlap"));
    return ranges;
}

fileReply decideFile(const FileSet& root, std::string_view path, std::string_view range, std::string_view ifRange,
                     std::string_view rawQuery) {
    std::string requestPath = startsWith(path, "/") ? std::string(path) : "/" + std::string(path);
    // This has to come before setName, whose cleaning would resolve such segments and hide them.
    if (hasDotSegment(requestPath)) return textError(404, "404 page not found");
    // The page of a directory is only ever served under the directory's
    // own name.
    if (endsWith(requestPath, "/index.html")) return localRedirect("./", rawQuery);

    std::string name = setName(requestPath);
    if (root.isDirectory(name)) {
        // Relative links in the index page or the listing resolve against the last slash: under
        // "/docs", "a.txt" would lead to "/a.txt". The root's path always ends in a slash and is
        // never redirected.
        if (!endsWith(requestPath, "/")) return localRedirect(std::string(baseName(requestPath)) + "/", rawQuery);
        std::string index = name.empty() ? "index.html" : name + "/index.html";
        if (auto page = root.read(index)) return fileContent(index, *page, range, ifRange);
        return directoryListing(root, name);
    }
    auto data = root.read(name);
    if (!data) return textError(404, "404 page not found");
    // A file has no slash after its name: "/docs/a.txt/" is sent to "../a.txt", which resolves to
    // "/docs/a.txt".
    if (endsWith(requestPath, "/")) return localRedirect("../" + std::string(baseName(name)), rawQuery);
    return fileContent(name, *data, range, ifRange);
}

Handler fileServer(FileSet root) {
    // The coroutine reads root through the lambda object, so the handler must stay alive until the
    // awaitable it returned has finished.
    return [root = std::move(root)](ResponseWriter& w, Request& req) -> boost::asio::awaitable<void> {
        // The path is unescaped once, here, so decideFile works on plain names; the query stays
        // escaped for use in redirects.
        auto reply = decideFile(root, unescape(req.path), firstValue(req.header, "Range"),
                                firstValue(req.header, "If-Range"), req.rawQuery);
        for (auto& [name, value] : reply.headers) w.header().set(name, value);
        w.writeHeader(reply.status);
        for (const auto& piece : reply.body) {
            // After a failed write the reply is already under way, so no error answer could follow
            // and the handler just ends.
            if (co_await w.write(piece.bytes())) co_return;
        }
        for (std::size_t i = 0; reply.multipart && i < reply.multipart->pieces(); ++i) {
            // The temporary piece lives until the awaited write completes, so the view of its text
            // stays valid, and only one piece exists at a time.
            if (co_await w.write(reply.multipart->piece(i).bytes())) co_return;
        }
    };
}

Handler stripPrefix(std::string prefix, Handler next) {
    return [prefix = std::move(prefix), next = std::move(next)](ResponseWriter& w,
                                                                 Request& req) -> boost::asio::awaitable<void> {
        if (!startsWith(req.path, prefix)) {
            co_await writeTextError(w, "404 page not found", 404);
            co_return;
        }
        // The request itself is changed, so next sees the shorter path: without "/static",
        // "/static/a.css" becomes "/a.css". A prefix ending in a slash works for fileServer too,
        // as decideFile puts a missing leading slash back.
        req.path.erase(0, prefix.size());
        co_await next(w, req);
    };
}

}  // namespace lib::http
