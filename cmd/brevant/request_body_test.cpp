/*
 * Checks which bodies decodeJSONBody accepts, which message refuses the others, and how
 * ensureSingleJSONValue tells its outcomes apart. The convention and limit tests go through judge,
 * which cuts the text at a limit and decodes it into a fresh record. The key test calls
 * decodeJSONBody itself, since it looks at the record afterwards.
 */
#include "cmd/brevant/request_body.h"

#include <gtest/gtest.h>

namespace {

using brevant::decodeJSONBody;

constexpr std::string_view accepted = "";
constexpr std::string_view invalid = "invalid JSON request";
constexpr std::string_view notSingle = "request must contain one JSON object";

// The fields refer to this object's members, so the object has to stay in place while they are in
// use.
struct body {
    std::string name;
    std::int64_t port = 0;
    std::vector<lib::json::field> fields() {
        return {lib::json::bind("name", name), lib::json::bind("port", port)};
    }
};

// The body as the handler would read it: cut at the limit.
std::string_view judge(const std::string& text, std::size_t limit = brevant::routeBodyLimit) {
    body b;
    auto fields = b.fields();
    return decodeJSONBody(text.substr(0, limit), fields);
}

// The padded body is 9 + 8000 + 2 = 8011 bytes and fits the limit of 8192. The last one is 8211
// bytes, so the cut takes its closing quote and brace and it no longer parses.
TEST(DecodeJSONBody, Convention) {
    std::string padded = R"({"name":")" + std::string(8000, 'a') + R"("})";
    struct {
        std::string text;
        std::string_view want;
    } cases[] = {
        {R"({"name":"a"})", accepted},
        {"{\"name\":\"a\"}  \n\t\r\n", accepted},
        {"null", accepted},
        {R"({"Name":"a"})", accepted},
        {R"({"name":"a"}{"name":"b"})", notSingle},
        {R"({"name":"a"} [1])", notSingle},
        {R"({"name":"a"} x)", notSingle},
        {R"({"name":"a"} {)", notSingle},
        {R"({"nom":"a"})", invalid},
        {"", invalid},
        {"  ", invalid},
        {"[]", invalid},
        {R"({"port":"80"})", invalid},
        {R"({"port":80.5})", invalid},
        {R"({"name":"a")", invalid},
        {padded, accepted},
        {R"({"name":")" + std::string(8200, 'a') + R"("})", invalid},
    };
    for (const auto& c : cases) EXPECT_EQ(judge(c.text), c.want) << c.text.substr(0, 60);
}

// An exact key has no priority over one that differs in case: the last of them wins. A lone
// surrogate becomes U+FFFD, bytes EF BF BD, while the pair d83d de00 becomes one character.
TEST(DecodeJSONBody, LaterKeyWinsAndLoneSurrogatesAreRead) {
    struct {
        std::string text;
        std::string name;
    } cases[] = {
        {R"({"name":"a","NAME":"b","name":"c"})", "c"},
        {R"({"Name":"a","name":"b","Name":"c","port":1})", "c"},
        {R"({"name":"\ud800"})", "\xef\xbf\xbd"},
        {R"({"name":"x\udc00\ud83d\ude00"})", "x\xef\xbf\xbd\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        body b;
        auto fields = b.fields();
        EXPECT_EQ(decodeJSONBody(c.text, fields), accepted) << c.text;
        EXPECT_EQ(b.name, c.name) << c.text;
    }
}

// The object is 2111 bytes long: over the toggle limit of 2048, under the route limit of 8192.
TEST(DecodeJSONBody, ToggleLimitCutsTheObject) {
    std::string object = R"({"name":")" + std::string(2100, 'a') + R"("})";
    EXPECT_EQ(judge(object, brevant::toggleBodyLimit), invalid);
    EXPECT_EQ(judge(object, brevant::routeBodyLimit), accepted);
}

// Each decoder has its first value taken before the call, which judges only what comes next.
TEST(EnsureSingleJSONValue, Errors) {
    lib::json::Decoder two(R"({} {})");
    ASSERT_TRUE(two.next());
    EXPECT_EQ(lib::errorText(brevant::ensureSingleJSONValue(two)), "multiple JSON values");

    lib::json::Decoder garbage(R"({} ])");
    ASSERT_TRUE(garbage.next());
    auto err = brevant::ensureSingleJSONValue(garbage);
    ASSERT_TRUE(err);
    EXPECT_NE(lib::errorText(err), "multiple JSON values");

    lib::json::Decoder blank("{} \n ");
    ASSERT_TRUE(blank.next());
    EXPECT_EQ(brevant::ensureSingleJSONValue(blank), nullptr);
}

}  // namespace
