/*
 * Helpers for reading and cleaning HTTP header fields and query strings. The header functions look
 * up values, normalise names, search comma-separated lists and strip the fields that concern a
 * single connection. The query cleaner scans its input first and decodes and rebuilds it only when
 * it meets a semicolon or a broken escape. Apart from the removal of fields, which changes its
 * argument, they leave their input untouched and keep no state.
 */
#include "lib/http/headers.h"

#include <algorithm>
#include <map>
#include <vector>

#include "lib/text.h"

namespace lib::http {

// A missing header and one with an empty value both come back empty, so callers cannot tell them
// apart here.
std::string_view firstValue(const Fields& fields, std::string_view name) {
    auto it = fields.find(name);
    if (it == fields.end()) return {};
    return it->value();
}

// Strips only spaces and tabs, so a line break at either end stays. The result is a view into the
// caller's text.
std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

namespace {

bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that isHex accepted; anything outside the first two ranges is taken for "A"
// to "F".
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Query-component unescaping: "+" is a space; a broken escape fails.
bool queryUnescape(std::string_view in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            // Both digits must exist before they are read: "%41" passes and gives 4 * 16 + 1 = 65,
            // "A", while "%4" fails. On failure `out` may hold a partial result.
            if (i + 2 >= in.size() || !isHex(in[i + 1]) || !isHex(in[i + 2])) return false;
            out += static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2]));
            i += 2;
        } else if (c == '+') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return true;
}

std::string queryEscape(std::string_view in) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : in) {
        // Plain char may be signed, and a negative value would index outside `hex`.
        auto u = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 0xF];
        }
    }
    return out;
}

std::string reencodeQuery(std::string_view query) {
    // The map sorts the output by key, while values of one key keep their order: "b=2&a=1;c&a=3"
    // loses the pair with the semicolon and becomes "a=3&b=2".
    std::map<std::string, std::vector<std::string>> values;
    for (auto pair : split(query, "&")) {
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        auto eq = pair.find('=');
        std::string key, value;
        // Without "=", the whole pair is the key and the value is empty, so "a" is written back as
        // "a=". A pair that fails to decode is dropped and the rest are kept.
        if (!queryUnescape(pair.substr(0, eq), key)) continue;
        if (!queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), value)) continue;
        values[key].push_back(value);
    }
    std::string out;
    for (const auto& [key, list] : values) {
        for (const auto& value : list) {
            if (!out.empty()) out += '&';
            out += queryEscape(key) + "=" + queryEscape(value);
        }
    }
    return out;
}

constexpr std::string_view hopByHopHeaders[] = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade",
};

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
    // A name with a character not allowed in a token, such as a space, is returned unchanged.
    // Otherwise "x-FOO_bar" becomes "X-Foo_bar", as only "-" starts a new word.
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) return std::string(name);
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return out;
}

bool headerValuesContainToken(const Fields& fields, std::string_view name, std::string_view token) {
    auto [begin, end] = fields.equal_range(name);
    for (auto it = begin; it != end; ++it) {
        for (auto piece : split(it->value(), ",")) {
            // Compares whole list elements without regard to case, across repeated headers:
            // "keep-alive, Upgrade" contains "upgrade" but not "up".
            if (equalFoldASCII(trimSpace(piece), token)) return true;
        }
    }
    return false;
}

void removeHopByHopHeaders(Fields& fields) {
    // The names are copied before anything is erased, since Connection may name itself and its
    // value must not be needed once it is gone.
    std::vector<std::string> named;
    auto [begin, end] = fields.equal_range("Connection");
    for (auto it = begin; it != end; ++it) {
        for (auto piece : split(it->value(), ",")) {
            auto token = trimSpace(piece);
            if (!token.empty()) named.emplace_back(token);
        }
    }
    for (const auto& name : named) fields.erase(name);
    for (auto name : hopByHopHeaders) fields.erase(name);
}

bool isPrintableASCII(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

std::string cleanQueryParams(std::string_view query) {
    for (std::size_t i = 0; i < query.size();) {
        if (query[i] == ';') return reencodeQuery(query);
        if (query[i] == '%') {
            // A single bad escape sends the whole query through re-encoding, so "a=1&b=%zz"
            // becomes "a=1".
            if (i + 2 >= query.size() || !isHex(query[i + 1]) || !isHex(query[i + 2])) return reencodeQuery(query);
            i += 3;
        } else {
            ++i;
        }
    }
    return std::string(query);
}

}  // namespace lib::http
