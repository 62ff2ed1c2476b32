#include "lib/json_encode.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "lib/text.h"

namespace lib::json {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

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

class writer {
public:
    explicit writer(std::string_view indent) : indent_(indent) {}

    void value(const boost::json::value& v, int depth) {
        switch (v.kind()) {
            case boost::json::kind::null: out += "null"; break;
            case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
            case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
            case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
            case boost::json::kind::double_: appendDouble(out, v.get_double()); break;
            case boost::json::kind::string: appendString(out, v.get_string()); break;
            case boost::json::kind::array: array(v.get_array(), depth); break;
            case boost::json::kind::object: object(v.get_object(), depth); break;
        }
    }

    std::string out;

private:
    void newline(int depth) {
        if (indent_.empty()) return;
        out += '\n';
        for (int i = 0; i < depth; ++i) out += indent_;
    }

    void array(const boost::json::array& a, int depth) {
        out += '[';
        if (!a.empty()) {
            bool first = true;
            for (const auto& element : a) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                value(element, depth + 1);
            }
            newline(depth);
        }
        out += ']';
    }

    void object(const boost::json::object& o, int depth) {
        out += '{';
        if (!o.empty()) {
            bool first = true;
            for (const auto& member : o) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                appendString(out, member.key());
                out += indent_.empty() ? ":" : ": ";
                value(member.value(), depth + 1);
            }
            newline(depth);
        }
        out += '}';
    }

    std::string_view indent_;
};

}  // namespace

void appendString(std::string& out, std::string_view s) {
    out += '"';
    while (!s.empty()) {
        auto decoded = decodeRune(s);
        auto [r, size] = decoded;
        if (decoded.invalid()) {
            out += "\\ufffd";
        } else if (r == '"' || r == '\\') {
            out += '\\';
            out += static_cast<char>(r);
        } else if (r == '\n') {
            out += "\\n";
        } else if (r == '\r') {
            out += "\\r";
        } else if (r == '\t') {
            out += "\\t";
        } else if (r < 0x20 || r == '<' || r == '>' || r == '&') {
            out += "\\u00";
            out += hexDigits[r >> 4];
            out += hexDigits[r & 0xF];
        } else if (r == 0x2028 || r == 0x2029) {
            out += r == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(0, size));
        }
        s.remove_prefix(size);
    }
    out += '"';
}

std::string marshal(const boost::json::value& v) {
    writer w("");
    w.value(v, 0);
    return std::move(w.out);
}

std::string marshalIndent(const boost::json::value& v, std::string_view indent) {
    writer w(indent);
    w.value(v, 0);
    return std::move(w.out);
}

}  // namespace lib::json
