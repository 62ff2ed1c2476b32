/*
 * Pins down the text form of timestamps in both directions: what is written, what is read, and
 * what is refused. Accepted inputs are parsed and formatted again, so one table checks offset
 * handling and output together. Two error messages are compared word for word, so rewording them
 * in the parser breaks these tests.
 */
#include "cmd/brevant/timestamp.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;
using brevant::formatTimestamp;
using brevant::parseTimestamp;
using brevant::timestamp;

TEST(FormatTimestamp, WritesUTCWithTrailingFractionZerosDropped) {
    // Shared by the rows that vary only the fraction. The -500ms row covers an instant before
    // 1970, where rounding towards zero would give a negative fraction.
    sys_seconds base = sys_days{2024y / May / 1} + 9h + 30min;
    struct {
        timestamp t;
        std::string want;
    } cases[] = {
        {{base, 0}, "2024-05-01T09:30:00Z"},
        {{base, 250'000'000}, "2024-05-01T09:30:00.25Z"},
        {{base, 1}, "2024-05-01T09:30:00.000000001Z"},
        {{base, 123'456'789}, "2024-05-01T09:30:00.123456789Z"},
        {brevant::toTimestamp(sys_time<nanoseconds>{-500ms}), "1969-12-31T23:59:59.5Z"},
        {timestamp{}, "0001-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatTimestamp(c.t), c.want);
}

TEST(ParseTimestamp, ReadsTheInstantAndWritesItBackInUTC) {
    // The offset rows include one that crosses from 29 February into March. Year 1600 lies outside
    // what a 64-bit nanosecond count from 1970 can reach.
    struct {
        std::string in, want;
    } cases[] = {
        {"2024-05-01T09:30:00Z", "2024-05-01T09:30:00Z"},
        {"2024-05-01T11:30:00+02:00", "2024-05-01T09:30:00Z"},
        {"2024-05-01T00:30:00-01:15", "2024-05-01T01:45:00Z"},
        {"2024-05-01T09:30:00-00:00", "2024-05-01T09:30:00Z"},
        {"2024-02-29T23:00:00-01:00", "2024-03-01T00:00:00Z"},
        {"2024-05-01T09:30:00.5Z", "2024-05-01T09:30:00.5Z"},
        {"2024-05-01T09:30:00.500000000Z", "2024-05-01T09:30:00.5Z"},
        {"2024-05-01T09:30:00.000000000+01:00", "2024-05-01T08:30:00Z"},
        // Digits past the ninth are dropped, not rounded.
        {"2024-05-01T09:30:00.1234567899999Z", "2024-05-01T09:30:00.123456789Z"},
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
        {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
        {"1600-03-01T00:00:00Z", "1600-03-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        auto t = parseTimestamp(c.in);
        // ASSERT rather than EXPECT, because *t is read on the next line.
        ASSERT_TRUE(t) << c.in << ": " << lib::errorText(t.error());
        EXPECT_EQ(formatTimestamp(*t), c.want) << c.in;
    }
    EXPECT_EQ(*parseTimestamp("0001-01-01T00:00:00Z"), timestamp{});
    // Equality is on the instant: the same moment written with two offsets compares equal.
    EXPECT_EQ(*parseTimestamp("2024-05-01T11:30:00.25+02:00"), *parseTimestamp("2024-05-01T09:30:00.25Z"));
}

TEST(ParseTimestamp, RefusesWhatIsNotAnRFC3339Timestamp) {
    // Mostly near misses of a valid text: wrong case, a missing or incomplete zone, values just
    // out of range, dates that do not exist, and stray characters at either end.
    const char* cases[] = {
        "",
        "2024-05-01",
        "2024-05-01T09:30:00",
        "2024-05-01 09:30:00Z",
        "2024-05-01t09:30:00Z",
        "2024-05-01T09:30:00z",
        "2024-05-01T09:30:00.Z",
        "2024-05-01T09:30:00,5Z",
        "2024-05-01T09:30:00+0200",
        "2024-05-01T09:30:00+02",
        "2024-05-01T09:30:00+24:00",
        "2024-05-01T09:30:00+02:60",
        "2024-05-01T24:00:00Z",
        "2024-05-01T09:60:00Z",
        "2024-05-01T23:59:60Z",
        "2024-05-01T9:30:00Z",
        "2023-02-29T00:00:00Z",
        "2024-04-31T00:00:00Z",
        "2024-13-01T00:00:00Z",
        "2024-00-01T00:00:00Z",
        "+2024-05-01T09:30:00Z",
        "2024-05-01T09:30:00Z ",
        " 2024-05-01T09:30:00Z",
        "2024-05-01T09:30:00ZZ",
        "2024-05-01T09:30:00Z+01:00",
    };
    for (const char* c : cases) EXPECT_FALSE(parseTimestamp(c)) << c;
    EXPECT_EQ(lib::errorText(parseTimestamp("yesterday").error()),
              "parsing time \"yesterday\": not an RFC 3339 timestamp");
}

TEST(ParseTimestamp, RefusesAnOffsetThatMovesTheYearOutOfFourDigits) {
    // Midnight at +00:01 is 23:59 UTC on the day before, which falls in year -1.
    EXPECT_EQ(lib::errorText(parseTimestamp("0000-01-01T00:00:00+00:01").error()),
              "parsing time \"0000-01-01T00:00:00+00:01\": year outside of range [0,9999] in UTC");
    EXPECT_FALSE(parseTimestamp("9999-12-31T23:59:59-00:01"));
    // The opposite sign moves the same local time back to 23:58:59, still within year 9999.
    EXPECT_TRUE(parseTimestamp("9999-12-31T23:59:59+00:01"));
}

}  // namespace
