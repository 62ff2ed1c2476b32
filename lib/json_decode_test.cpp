#include "lib/json_decode.h"

#include <gtest/gtest.h>

namespace {

using namespace lib::json;

struct record {
    std::string name;
    std::int64_t port = 0;
    bool flag = false;
    std::optional<std::string> client;
    std::optional<bool> enabled;

    std::vector<field> fields() {
        return {lib::json::bind("name", name), lib::json::bind("port", port), lib::json::bind("flag", flag),
                lib::json::bind("client_id", client), lib::json::bind("enabled", enabled)};
    }
};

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
    auto r = decodeRecord(R"({"NAME":"a","Port":80,"FLAG":true})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "a");
    EXPECT_EQ(r->port, 80);
    EXPECT_TRUE(r->flag);
}

TEST(JSONDecode, LaterDuplicateWinsAcrossLetterCase) {
    auto r = decodeRecord(R"({"name":"first","Name":"second"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "second");
}

TEST(JSONDecode, NullMeansAbsent) {
    auto r = decodeRecord(R"({"name":"kept","Name":null,"port":null,"client_id":"x","client_id":null})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "kept");
    EXPECT_EQ(r->port, 0);
    EXPECT_FALSE(r->client.has_value());

    auto blank = decodeRecord(R"({"client_id":"  ","enabled":false})");
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->client, "  ");
    EXPECT_EQ(blank->enabled, false);

    auto whole = decodeRecord("null");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->name, "");
}

TEST(JSONDecode, RefusesWhatDoesNotFit) {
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
    EXPECT_EQ(decodeRecord(R"({"port":-0})")->port, 0);
}

TEST(JSONDecode, InvalidUTF8BecomesReplacementCharacter) {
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
    auto end = d.next();
    ASSERT_FALSE(end);
    EXPECT_TRUE(isEndOfInput(end.error()));
}

TEST(Decoder, SyntaxErrorAfterFirstValue) {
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
