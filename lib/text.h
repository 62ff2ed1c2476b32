// Text helpers with the exact semantics the service's rules are written in:
// Unicode white-space trimming, lower-casing, Go-style quoting and UTF-8
// handling where each invalid byte counts as one character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lib {

// Removes leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

// Lower-cases ASCII letters, and the two non-ASCII letters whose lower-case
// form is ASCII (KELVIN SIGN, LATIN CAPITAL LETTER I WITH DOT ABOVE). Every
// other character is kept; callers validate against ASCII-only patterns.
std::string toLower(std::string_view s);

std::string toLowerASCII(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);

// Splits at every occurrence of sep; empty pieces are kept.
std::vector<std::string_view> split(std::string_view s, std::string_view sep);

// Decodes one UTF-8 sequence at s[0..]. An invalid or truncated sequence
// yields {0xFFFD, 1}, so that every bad byte stands for one character.
inline constexpr char32_t replacementChar = 0xFFFD;

struct decodedRune {
    char32_t rune;
    std::size_t size;
    // A bad byte, as opposed to a real U+FFFD in the text.
    bool invalid() const { return rune == replacementChar && size == 1; }
};
decodedRune decodeRune(std::string_view s);

bool validUTF8(std::string_view s);
// The text with every invalid byte replaced by U+FFFD.
std::string toValidUTF8(std::string_view s);

void appendRune(std::string& out, char32_t r);

// Number of characters, each invalid byte counting as one.
std::size_t runeCount(std::string_view s);

// The text as a double-quoted, escaped string literal ("%q" in log lines).
std::string quote(std::string_view s);

}  // namespace lib
