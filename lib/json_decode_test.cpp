/*
 * Tests the decoder from raw text to filled record, and also its parser and field matching
 * separately. Most cases go through decodeRecord, which reads one value and stores it into a
 * record with unknown keys refused. Others call parseExactlyOne to look at the parsed tree, or
 * call next() repeatedly to check how values and the end of input follow one another.
 */
#include "lib/json_decode.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace {

using namespace lib::json;

struct record {
    std::string name;
    std::int64_t port = 0;
    bool flag = false;
    std::optional<std::string> client;
    std::optional<bool> enabled;

    std::vector<field> fields() {
        // The fields refer to this very record, so it must stay alive while they are used. The
        // qualified names keep argument-dependent lookup from picking std::bind for the
        // std::string arguments.
        return {lib::json::bind("name", name), lib::json::bind("port", port), lib::json::bind("flag", flag),
                lib::json::bind("client_id", client), lib::json::bind("enabled", enabled)};
    }
};

// Only the first value is read, so text after it would go unnoticed here; parseExactlyOne has its
// own test for that.
lib::Result<record> decodeRecord(std::string_view text) {
    record r;
    Decoder decoder{std::string(text)};
    auto v = decoder.next();
    if (!v) return lib::fail(v.error());
    auto fields = r.fields();
    if (auto err = decodeObject(*v, fields, unknownKeys::refuse)) return lib::fail(err);
    return r;
}

TEST(JSONDecode, KeysMatchExactlyThenIgnoringCase) {
    // None of these keys equals a bound key, so all three are found by the pass that ignores case.
    auto r = decodeRecord(R"({"NAME":"a","Port":80,"FLAG":true})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "a");
    EXPECT_EQ(r->port, 80);
    EXPECT_TRUE(r->flag);
}

TEST(JSONDecode, LaterDuplicateWinsAcrossLetterCase) {
    struct {
        std::string_view text;
        std::string_view name;
    } cases[] = {
        {R"({"name":"first","Name":"second"})", "second"},
        {R"({"name":"a","NAME":"b","name":"c"})", "c"},
        {R"({"NAME":"a","name":"b","NAME":"c"})", "c"},
        {R"({"name":"a","Name":"b","name":"c","Name":"d"})", "d"},
        {R"({"name":"a","NAME":null,"name":"c","nAmE":"e","NAME":"f","name":"g"})", "g"},
    };
    // Exact duplicates go while parsing, the rest is settled by order. In the third case the first
    // NAME is dropped, leaving name:b and NAME:c, and c is stored last.
    for (const auto& c : cases) {
        auto r = decodeRecord(c.text);
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(r->name, c.name) << c.text;
    }
    // A later null makes an optional field absent again, whatever the case.
    auto cleared = decodeRecord(R"({"client_id":"x","CLIENT_ID":"y","client_id":null})");
    ASSERT_TRUE(cleared);
    // The "x" is dropped as a duplicate, CLIENT_ID stores "y", and the null that comes last clears
    // it.
    EXPECT_FALSE(cleared->client.has_value());
    auto set = decodeRecord(R"({"client_id":null,"CLIENT_ID":"y","client_id":"z","Client_ID":"w"})");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->client, "w");
}

TEST(JSONDecode, DuplicatesInsideNestedValuesKeepTheLast) {
    auto v = parseExactlyOne(R"({"a":[{"k":1,"K":2,"k":3}],"b":{"x":{"y":1},"x":{"z":2}}})");
    ASSERT_TRUE(v);
    const auto& inner = v->at("a").at(0).as_object();
    // Keys are compared byte for byte while parsing, so K and k both remain; K comes first because
    // the surviving k stood after it.
    ASSERT_EQ(inner.size(), 2u);
    EXPECT_EQ(inner.begin()->key(), "K");
    EXPECT_EQ(inner.at("k").as_int64(), 3);
    // The later object replaces the earlier one whole; their members are not merged.
    EXPECT_EQ(boost::json::serialize(v->at("b")), R"({"x":{"z":2}})");
}

TEST(JSONDecode, LoneSurrogateEscapesBecomeReplacementCharacters) {
    // The UTF-8 bytes of U+FFFD.
    const std::string fffd = "\xef\xbf\xbd";
    struct {
        std::string_view text;
        std::string name;
    } cases[] = {
        {R"({"name":"\ud800"})", fffd},
        {R"({"name":"\udfff x"})", fffd + " x"},
        {R"({"name":"\uDBFFA"})", fffd + "A"},
        {R"({"name":"\ud800\u0041"})", fffd + "A"},
        {R"({"name":"\ud800\ud800\udc00"})", fffd + "\xf0\x90\x80\x80"},
        {R"({"name":"\udc00\ud800"})", fffd + fffd},
        {R"({"name":"\ud83d\ude00"})", "\xf0\x9f\x98\x80"},
        // Escaped backslashes and quotes are no escapes of a code unit.
        {R"({"name":"\\ud800"})", "\\ud800"},
        {R"({"name":"\"\ud800\\"})", "\"" + fffd + "\\"},
        {R"({"NAME":"\ud800","\u006eame":"\ud800b"})", fffd + "b"},
    };
    for (const auto& c : cases) {
        auto r = decodeRecord(c.text);
        ASSERT_TRUE(r) << c.text << ": " << lib::errorText(r.error());
        EXPECT_EQ(r->name, c.name) << c.text;
    }
    auto key = parseExactlyOne(R"({"\udc00":1})");
    ASSERT_TRUE(key);
    // Keys are repaired like string values.
    EXPECT_TRUE(key->as_object().contains(fffd));
    // Outside strings an escape stays a syntax error.
    EXPECT_FALSE(parseExactlyOne(R"(\ud800)"));
    EXPECT_FALSE(parseExactlyOne(R"(["a" \ud800])"));
}

TEST(JSONDecode, NullMeansAbsent) {
    auto r = decodeRecord(R"({"name":"kept","Name":null,"port":null,"client_id":"x","client_id":null})");
    ASSERT_TRUE(r);
    // A plain string field has no reset, so the null under "Name" leaves the stored value alone.
    EXPECT_EQ(r->name, "kept");
    EXPECT_EQ(r->port, 0);
    EXPECT_FALSE(r->client.has_value());

    auto blank = decodeRecord(R"({"client_id":"  ","enabled":false})");
    ASSERT_TRUE(blank);
    // A blank string and false are values, distinct from an absent key.
    EXPECT_EQ(blank->client, "  ");
    EXPECT_EQ(blank->enabled, false);

    auto whole = decodeRecord("null");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->name, "");
}

TEST(JSONDecode, RefusesWhatDoesNotFit) {
    // The cases fail at different stages: wrong types and the integer one above INT64_MAX in a
    // bound field, "other" as an unknown key, [] and "text" as non-objects, and the cut-off or
    // blank texts in next().
    const char* bad[] = {
        R"({"port":"80"})",   R"({"port":1.0})",  R"({"port":1e2})", R"({"port":9223372036854775808})",
        R"({"name":5})",      R"({"flag":"true"})", R"({"other":1})", R"([])",
        R"("text")",          R"({"enabled":1})",   R"({"name":"a")", "",
        "   ",
    };
    for (auto text : bad) EXPECT_FALSE(decodeRecord(text)) << text;
}

TEST(JSONDecode, IntegersAtTheLimits) {
    EXPECT_EQ(decodeRecord(R"({"port":-9223372036854775808})")->port, INT64_MIN);
    EXPECT_EQ(decodeRecord(R"({"port":9223372036854775807})")->port, INT64_MAX);
    // Minus zero without a fraction still has to arrive as an integer, or the integer field would
    // refuse it.
    EXPECT_EQ(decodeRecord(R"({"port":-0})")->port, 0);
}

TEST(JSONDecode, InvalidUTF8BecomesReplacementCharacter) {
    // The literal is split because b is a hex digit and would extend the \xff escape. The two
    // bytes of the truncated sequence each give their own U+FFFD.
    auto r = decodeRecord("{\"name\":\"a\xff" "b\xe2\x82\"}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(JSONDecode, UnknownKeysCanBeIgnored) {
    record r;
    auto fields = r.fields();
    auto v = parseExactlyOne(R"({"name":"x","extra":{"deep":[1,2]}})");
    ASSERT_TRUE(v);
    EXPECT_EQ(decodeObject(*v, fields, unknownKeys::ignore), nullptr);
    EXPECT_EQ(r.name, "x");
}

TEST(Decoder, ReadsValuesOneAfterAnother) {
    Decoder d(R"( {"a":1} [2] 3 )");
    EXPECT_TRUE(d.next());
    EXPECT_TRUE(d.next());
    auto three = d.next();
    ASSERT_TRUE(three);
    EXPECT_EQ(three->as_int64(), 3);
    // The trailing blank is skipped before the end is tested, so it does not count as another
    // value.
    auto end = d.next();
    ASSERT_FALSE(end);
    EXPECT_TRUE(isEndOfInput(end.error()));
}

TEST(Decoder, SyntaxErrorAfterFirstValue) {
    // The stray brace must not spoil the first value, and must be reported as something other than
    // the end of input.
    Decoder d(R"({"a":1} }")");
    EXPECT_TRUE(d.next());
    auto second = d.next();
    ASSERT_FALSE(second);
    EXPECT_FALSE(isEndOfInput(second.error()));
}

TEST(ParseExactlyOne, RefusesEmptyAndTrailingData) {
    EXPECT_TRUE(parseExactlyOne(" {} \n"));
    EXPECT_FALSE(parseExactlyOne(""));
    EXPECT_FALSE(parseExactlyOne(" \n "));
    EXPECT_FALSE(parseExactlyOne("{} x"));
    EXPECT_FALSE(parseExactlyOne("{} {}"));
}

}  // namespace
