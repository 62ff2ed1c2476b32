// Instants as routes and the snapshot file carry them: RFC 3339 text in UTC
// with up to nine fractional digits.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/json_decode.h"

namespace brevant {

// An instant with nanosecond precision. Seconds and nanoseconds are kept
// apart because a 64-bit count of nanoseconds only reaches the years 1678 to
// 2262, while a stored timestamp may name any instant of the years 0000 to 9999.
struct timestamp {
    // The default is the first instant of year 1, the value a file without a
    // creation time has always been written back with.
    std::chrono::sys_seconds seconds = std::chrono::sys_days{std::chrono::year{1} / 1 / 1};
    std::int32_t nanoseconds = 0;  // 0 to 999,999,999

    friend auto operator<=>(const timestamp&, const timestamp&) = default;
};

timestamp toTimestamp(std::chrono::sys_time<std::chrono::nanoseconds> t);

// The wall clock, read once.
timestamp currentTime();

// "2024-05-01T09:30:00.25Z": UTC, trailing fractional zeros and then the
// point dropped. The year must lie in 0000 to 9999, which every timestamp
// that parseTimestamp or the clock produces does.
std::string formatTimestamp(const timestamp& t);

// Room for the longest text of a timestamp.
using timestampText = std::array<char, 32>;
// formatTimestamp's text, written into `text` rather than a new string.
std::string_view formatTimestamp(const timestamp& t, timestampText& text);

// Reads an RFC 3339 date and time ("T" and "Z" upper-case, any number of
// fractional digits of which the first nine count, "Z" or a numeric offset
// such as "+02:00"). An offset is applied and not kept: the result is the
// same instant, which formatTimestamp writes in UTC.
lib::Result<timestamp> parseTimestamp(std::string_view text);

// Reads a JSON string with parseTimestamp into `target`; null leaves it as it is.
lib::json::field bindTimestamp(std::string_view key, timestamp& target);

}  // namespace brevant
