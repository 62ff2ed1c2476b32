/*
 * Reads a setting in milliseconds, giving nullopt alike for an unset and an unusable value.
 */
#include "lib/environment.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace lib {

std::optional<std::chrono::milliseconds> millisecondsFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    std::string_view text(value);
    long long ms = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // Parsing stops at the first non-digit, so "250ms" leaves end short and is refused.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || ms <= 0) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

}  // namespace lib
