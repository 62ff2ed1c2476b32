/*
 * Converts between instants and RFC 3339 text, working on whole seconds and nanoseconds separately
 * so that years far from 1970 fit. Parsing checks the fixed-width date and time, then an optional
 * fraction, then the zone, cutting each part off the front so that the zone check sees all that
 * remains. Formatting fills a caller's buffer from left to right and assumes a four-digit year,
 * which parseTimestamp enforces after the offset is applied.
 */
#include "cmd/brevant/timestamp.h"

#include <optional>

#include "lib/text.h"

namespace brevant {
namespace {

using namespace std::chrono;

// The decimal number in s, or nothing when s holds anything but digits or
// the number lies outside [min, max].
std::optional<int> number(std::string_view s, int min, int max) {
    // There is no overflow guard: callers pass two or four characters, so n stays within 9999. An
    // empty s would read as 0.
    int n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n < min || n > max) return std::nullopt;
    return n;
}

// The bounds check lets callers scan past the last character without a test of their own.
bool isDigit(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Nanoseconds of the fraction digits: the first nine count, the rest are dropped.
std::int32_t fractionNanoseconds(std::string_view digits) {
    std::int32_t ns = 0;
    // Missing places count as zeros, so "25" becomes 250,000,000.
    for (std::size_t i = 0; i < 9; ++i) ns = ns * 10 + (i < digits.size() ? digits[i] - '0' : 0);
    return ns;
}

// Seconds east of UTC, from "Z" or "+hh:mm" / "-hh:mm".
std::optional<seconds> zoneOffset(std::string_view s) {
    if (s == "Z") return seconds{0};
    // The exact length also refuses trailing text, such as a space after the offset.
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return std::nullopt;
    auto hh = number(s.substr(1, 2), 0, 23);
    auto mm = number(s.substr(4, 2), 0, 59);
    if (!hh || !mm) return std::nullopt;
    seconds offset = hours{*hh} + minutes{*mm};
    // The sign covers the minutes too: "-01:15" is -4500 seconds, not -3600 + 900.
    return s[0] == '-' ? -offset : offset;
}

std::optional<timestamp> parseRFC3339(std::string_view s) {
    // Only the length of this text, 19, is used; it makes the fixed positions below valid to read.
    constexpr std::string_view layout = "2006-01-02T15:04:05";
    if (s.size() < layout.size()) return std::nullopt;
    if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
    auto y = number(s.substr(0, 4), 0, 9999);
    auto mo = number(s.substr(5, 2), 1, 12);
    auto d = number(s.substr(8, 2), 1, 31);
    auto h = number(s.substr(11, 2), 0, 23);
    auto mi = number(s.substr(14, 2), 0, 59);
    // A leap second, written as 60, is refused.
    auto sec = number(s.substr(17, 2), 0, 59);
    if (!y || !mo || !d || !h || !mi || !sec) return std::nullopt;
    year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
    if (!date.ok()) return std::nullopt;  // 30 February and the like
    s.remove_prefix(layout.size());

    std::int32_t ns = 0;
    // A point without a digit after it stays in s, where zoneOffset refuses it.
    if (s.size() >= 2 && s[0] == '.' && isDigit(s, 1)) {
        std::size_t end = 1;
        while (isDigit(s, end)) ++end;
        ns = fractionNanoseconds(s.substr(1, end - 1));
        s.remove_prefix(end);
    }
    auto offset = zoneOffset(s);
    if (!offset) return std::nullopt;
    // The offset is how far local time runs ahead of UTC, hence the minus: 11:30 at +02:00 is
    // 09:30 UTC. Offsets are whole minutes, so ns is unaffected.
    return timestamp{sys_days{date} + hours{*h} + minutes{*mi} + seconds{*sec} - *offset, ns};
}

bool yearWritable(const timestamp& t) {
    year y = year_month_day{floor<days>(t.seconds)}.year();
    return y >= year{0} && y <= year{9999};
}

}  // namespace

timestamp toTimestamp(sys_time<nanoseconds> t) {
    // Rounding down, not towards zero, keeps the remainder non-negative before 1970: -500 ms
    // becomes second -1 plus 500,000,000 ns.
    auto whole = floor<seconds>(t);
    return {whole, static_cast<std::int32_t>((t - whole).count())};
}

timestamp currentTime() { return toTimestamp(time_point_cast<nanoseconds>(system_clock::now())); }

// The result points into text and is valid only as long as that buffer. The longest form takes 30
// of its 32 characters.
std::string_view formatTimestamp(const timestamp& t, timestampText& text) {
    auto day = floor<days>(t.seconds);
    year_month_day date{day};
    hh_mm_ss time{t.seconds - day};
    char* out = text.data();
    auto digits = [&out](unsigned value, int width) {
        // Fills from the right, which pads with zeros: 5 in width 2 gives "05".
        for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
        out += width;
    };
    auto put = [&out](char c) { *out++ = c; };
    digits(static_cast<unsigned>(static_cast<int>(date.year())), 4);
    put('-');
    digits(static_cast<unsigned>(date.month()), 2);
    put('-');
    digits(static_cast<unsigned>(date.day()), 2);
    put('T');
    digits(static_cast<unsigned>(time.hours().count()), 2);
    put(':');
    digits(static_cast<unsigned>(time.minutes().count()), 2);
    put(':');
    digits(static_cast<unsigned>(time.seconds().count()), 2);
    if (t.nanoseconds != 0) {
        put('.');
        // Stops at the latest on a non-zero digit, since nanoseconds is not 0 here: "250000000"
        // shrinks to "25".
        digits(static_cast<unsigned>(t.nanoseconds), 9);
        while (out[-1] == '0') --out;
    }
    put('Z');
    return {text.data(), static_cast<std::size_t>(out - text.data())};
}

std::string formatTimestamp(const timestamp& t) {
    timestampText text;
    return std::string(formatTimestamp(t, text));
}

lib::Result<timestamp> parseTimestamp(std::string_view text) {
    auto t = parseRFC3339(text);
    if (!t) return lib::fail(lib::newError("parsing time " + lib::quote(text) + ": not an RFC 3339 timestamp"));
    // Written back in UTC, the instant must still have a four-digit year.
    if (!yearWritable(*t)) {
        return lib::fail(lib::newError("parsing time " + lib::quote(text) + ": year outside of range [0,9999] in UTC"));
    }
    return *t;
}

lib::json::field bindTimestamp(std::string_view key, timestamp& target) {
    // The lambda holds a reference to target and a view of key, so both must outlive the field.
    return lib::json::bindWith(key, [&target, key](const boost::json::value& v) -> lib::Error {
        if (!v.is_string()) return lib::newError("cannot decode JSON value into timestamp field " + lib::quote(key));
        auto t = parseTimestamp(v.get_string());
        if (!t) return t.error();
        // Assigned only after a successful parse, so a bad value leaves target unchanged.
        target = *t;
        return nullptr;
    });
}

}  // namespace brevant
