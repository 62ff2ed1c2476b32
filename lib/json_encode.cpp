#include "lib/json_encode.h"

#include <array>
#include <charconv>
#include <cmath>

#include "lib/text.h"

namespace lib::json {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Bytes that cannot be copied into a string as they are: ASCII that needs
// an escape, and every byte of a multi-byte sequence, which must be checked.
constexpr std::array<bool, 256> specialBytes = [] {
    std::array<bool, 256> special{};
    for (int c = 0; c < 256; ++c) {
        special[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
    }
    return special;
}();

bool special(char c) { return specialBytes[static_cast<unsigned char>(c)]; }

// The escape of one ASCII byte that needs one.
void appendEscapedASCII(std::string& out, char c) {
    switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            const char escape[] = {'\\', 'u', '0', '0', hexDigits[(c >> 4) & 0xF], hexDigits[c & 0xF]};
            out.append(escape, sizeof escape);
        }
    }
}

// Appends the multi-byte sequence at the start of s, or its escape, and
// returns how many bytes it took.
std::size_t appendMultiByte(std::string& out, std::string_view s) {
    auto decoded = decodeRune(s);
    if (decoded.invalid()) out += "\\ufffd";
    else if (decoded.rune == 0x2028) out += "\\u2028";
    else if (decoded.rune == 0x2029) out += "\\u2029";
    else out.append(s.substr(0, decoded.size));
    return decoded.size;
}

template <class integer>
void appendInteger(std::string& out, integer n) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, end);
}

// Shortest round-trip form: plain decimals between 1e-6 and 1e21, exponent
// form outside, with the exponent written without padding ("1e-7").
void appendDouble(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    double abs = std::fabs(d);
    auto format = (abs != 0 && (abs < 1e-6 || abs >= 1e21)) ? std::chars_format::scientific : std::chars_format::fixed;
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, format);
    std::string text(buf, end);
    if (format == std::chars_format::scientific) {
        auto e = text.find('e');
        if (e != std::string::npos && e + 2 < text.size() && text[e + 2] == '0') text.erase(e + 2, 1);
    }
    out += text;
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
    out += '"';
    while (!s.empty()) {
        // Plain runs, the bulk of any text, are copied whole.
        std::size_t plain = 0;
        while (plain < s.size() && !special(s[plain])) ++plain;
        out.append(s.data(), plain);
        s.remove_prefix(plain);
        if (s.empty()) break;
        if (static_cast<unsigned char>(s[0]) < 0x80) {
            appendEscapedASCII(out, s[0]);
            s.remove_prefix(1);
        } else {
            s.remove_prefix(appendMultiByte(out, s));
        }
    }
    out += '"';
}

void encoder::newline() {
    std::size_t size = 1 + static_cast<std::size_t>(depth_) * indent_.size();
    // The line break and the indentation of every depth reached so far, so
    // that a line starts with one append.
    while (lineStart_.size() < size) lineStart_.append(indent_);
    out_.append(lineStart_, 0, size);
}

void encoder::separate() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (depth_ == 0) return;
    if (!first_) out_ += ',';
    first_ = false;
    if (!indent_.empty()) newline();
}

void encoder::open(char bracket) {
    separate();
    out_ += bracket;
    ++depth_;
    first_ = true;
}

void encoder::close(char bracket) {
    --depth_;
    if (!first_ && !indent_.empty()) newline();
    out_ += bracket;
    first_ = false;
}

void encoder::beginObject() { open('{'); }
void encoder::endObject() { close('}'); }
void encoder::beginArray() { open('['); }
void encoder::endArray() { close(']'); }

void encoder::key(std::string_view name) {
    separate();
    appendString(out_, name);
    out_ += indent_.empty() ? ":" : ": ";
    afterKey_ = true;
}

void encoder::string(std::string_view s) {
    separate();
    appendString(out_, s);
}

void encoder::integer(std::int64_t n) {
    separate();
    appendInteger(out_, n);
}

void encoder::boolean(bool b) {
    separate();
    out_ += b ? "true" : "false";
}

void encoder::value(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: separate(); out_ += "null"; break;
        case boost::json::kind::bool_: boolean(v.get_bool()); break;
        case boost::json::kind::int64: integer(v.get_int64()); break;
        case boost::json::kind::uint64: separate(); appendInteger(out_, v.get_uint64()); break;
        case boost::json::kind::double_: separate(); appendDouble(out_, v.get_double()); break;
        case boost::json::kind::string: string(v.get_string()); break;
        case boost::json::kind::array:
            beginArray();
            for (const auto& element : v.get_array()) value(element);
            endArray();
            break;
        case boost::json::kind::object:
            beginObject();
            for (const auto& member : v.get_object()) {
                key(member.key());
                value(member.value());
            }
            endObject();
            break;
    }
}

std::string marshal(const boost::json::value& v) {
    std::string out;
    encoder(out).value(v);
    return out;
}

std::string marshalIndent(const boost::json::value& v, std::string_view indent) {
    std::string out;
    encoder(out, indent).value(v);
    return out;
}

}  // namespace lib::json
