/*
 * Walks UTF-8 text one character at a time and builds trimming, lower-casing, validation, counting
 * and quoting on that walk. The walkers share decodeRune: they look at the decoded character, then
 * cut its size off the front of their view, and a bad byte has size 1. The ASCII helpers and split
 * work on plain bytes instead. The functions keep no state, and the views that trimSpace and split
 * return point into the caller's text, which has to outlive them.
 */
#include "lib/text.h"

#include <cstdio>

namespace lib {
namespace {

// U+200B, the zero width space, lies just past the 0x2000 to 0x200A range and is not trimmed.
bool isUnicodeSpace(char32_t r) {
    switch (r) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return r >= 0x2000 && r <= 0x200A;
    }
}

// Start of the last UTF-8 sequence that ends at s.size().
std::size_t lastRuneStart(std::string_view s) {
    // Steps back over at most three continuation bytes, as a sequence has at most four bytes. s
    // must not be empty, or size() - 1 wraps around.
    std::size_t start = s.size() - 1;
    for (std::size_t n = 0; n < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++n) --start;
    return start;
}

// Decides what quote copies as it stands. Besides control characters it turns down the soft
// hyphen, the byte order mark and the two line separators, which would be invisible or break a
// line.
bool isPrintable(char32_t r) {
    if (r < 0x20 || r == 0x7F) return false;
    if (r >= 0x80 && r < 0xA0) return false;
    if (r == 0xAD || r == 0xFEFF || r == 0x2028 || r == 0x2029) return false;
    return r <= 0x10FFFF;
}

}  // namespace

decodedRune decodeRune(std::string_view s) {
    const decodedRune bad{replacementChar, 1};
    if (s.empty()) return bad;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80) return {c, 1};
    std::size_t need;
    char32_t r;
    char32_t min;
    // 0xC0 and 0xC1 could only start overlong forms, and lead bytes above 0xF4 only values past
    // 0x10FFFF, so they are bad at once. min is the smallest value that needs this length.
    if (c >= 0xC2 && c <= 0xDF) { need = 2; r = c & 0x1F; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { need = 3; r = c & 0x0F; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { need = 4; r = c & 0x07; min = 0x10000; }
    else return bad;
    if (s.size() < need) return bad;
    for (std::size_t i = 1; i < need; ++i) {
        if ((b(i) & 0xC0) != 0x80) return bad;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        r = (r << 6) | (b(i) & 0x3F);
    }
    // E0 80 80 decodes to 0, below its min of 0x800, and ED A0 80 to the surrogate 0xD800; both
    // are refused.
    if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return bad;
    return {r, need};
}

void appendRune(std::string& out, char32_t r) {
    // Cuts the value into groups of six bits behind a lead byte that tells the length: 0xFFFD
    // becomes EF BF BD.
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

std::string_view trimSpace(std::string_view s) {
    while (!s.empty()) {
        auto [r, size] = decodeRune(s);
        // A bad byte decodes to U+FFFD, which is no white space, so it ends the trimming and is
        // kept.
        if (!isUnicodeSpace(r)) break;
        s.remove_prefix(size);
    }
    while (!s.empty()) {
        std::size_t start = lastRuneStart(s);
        auto [r, size] = decodeRune(s.substr(start));
        // The sequence must reach the end of the text. In a space followed by a stray 0x80,
        // lastRuneStart goes back to the space, whose size 1 ends before the 0x80; without this
        // check the stray byte would be cut off as white space.
        if (start + size != s.size() || !isUnicodeSpace(r)) break;
        s.remove_suffix(size);
    }
    return s;
}

std::string toLowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string toLower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        auto [r, size] = decodeRune(s);
        // Both special letters shrink to one byte and the rest keeps its length, so the result
        // fits the reserved size.
        if (r == 0x212A) out += 'k';
        else if (r == 0x130) out += 'i';
        else if (size == 1 && s[0] >= 'A' && s[0] <= 'Z') out += static_cast<char>(s[0] - 'A' + 'a');
        else out.append(s.substr(0, size));
        s.remove_prefix(size);
    }
    return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
    // Folding ASCII letters keeps the length, so texts of different length cannot match.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
    std::vector<std::string_view> pieces;
    for (;;) {
        // "a,,b" at "," gives "a", "" and "b", and an empty s gives one empty piece. sep must not
        // be empty: it would be found at 0 each time and the loop would not advance.
        auto at = s.find(sep);
        if (at == std::string_view::npos) {
            pieces.push_back(s);
            return pieces;
        }
        pieces.push_back(s.substr(0, at));
        s.remove_prefix(at + sep.size());
    }
}

bool validUTF8(std::string_view s) {
    while (!s.empty()) {
        auto d = decodeRune(s);
        // A real U+FFFD in the text has size 3 and passes.
        if (d.invalid()) return false;
        s.remove_prefix(d.size);
    }
    return true;
}

std::string toValidUTF8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        auto d = decodeRune(s);
        // One bad byte grows to three, so the result can be longer than the reserved size.
        if (d.invalid()) appendRune(out, replacementChar);
        else out.append(s.substr(0, d.size));
        s.remove_prefix(d.size);
    }
    return out;
}

std::size_t runeCount(std::string_view s) {
    std::size_t n = 0;
    while (!s.empty()) {
        // The size is at least 1 even for a bad byte, so the loop comes to an end.
        s.remove_prefix(decodeRune(s).size);
        ++n;
    }
    return n;
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    // The longest escape, \U with eight digits, takes 11 bytes with its terminator.
    char buf[16];
    while (!s.empty()) {
        auto decoded = decodeRune(s);
        auto [r, size] = decoded;
        unsigned char c = static_cast<unsigned char>(s[0]);
        // This test comes first because a bad byte decodes to U+FFFD, which counts as printable;
        // the raw byte would otherwise be copied into the literal.
        if (decoded.invalid()) {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else if (r == '"' || r == '\\') {
            out += '\\';
            out += static_cast<char>(r);
        } else if (isPrintable(r)) {
            out.append(s.substr(0, size));
        } else {
            switch (r) {
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\v': out += "\\v"; break;
                default:
                    if (r < 0x20 || r == 0x7F) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
                    else if (r < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
                    else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
                    out += buf;
            }
        }
        s.remove_prefix(size);
    }
    out += '"';
    return out;
}

}  // namespace lib
