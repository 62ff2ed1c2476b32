/*
 * Checks the exact text that marshal and marshalIndent produce for strings, containers and
 * numbers. The inputs are boost::json values built in place, so the parser plays no part.
 */
#include "lib/json_encode.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace {

using lib::json::marshal;
using lib::json::marshalIndent;

TEST(JSONEncode, EscapesStringsHTMLSafe) {
    struct {
        std::string in, want;
    } cases[] = {
        {"plain", R"("plain")"},
        {"<b> & </b>", R"("\u003cb\u003e \u0026 \u003c/b\u003e")"},
        {"quote\" back\\", R"("quote\" back\\")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string("\x01\x1f\b\f", 4), R"("\u0001\u001f\u0008\u000c")"},
        {"\u2028\u2029", R"("\u2028\u2029")"},
        {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
        {"trunc\xe2\x82", R"("trunc\ufffd\ufffd")"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\x7f", "\"\x7f\""},
    };
    for (const auto& c : cases) EXPECT_EQ(marshal(boost::json::value(c.in)), c.want) << c.in;
}

TEST(JSONEncode, CompactKeepsObjectOrder) {
    boost::json::object o;
    o["zeta"] = 1;
    o["alpha"] = boost::json::array{true, nullptr, -5, "x"};
    o["empty"] = boost::json::array{};
    o["obj"] = boost::json::object{};
    EXPECT_EQ(marshal(o), R"({"zeta":1,"alpha":[true,null,-5,"x"],"empty":[],"obj":{}})");
}

TEST(JSONEncode, IndentedLayout) {
    boost::json::object inner;
    inner["id"] = "a";
    inner["port"] = 8080;
    boost::json::object o;
    o["version"] = 2;
    o["routes"] = boost::json::array{inner};
    o["none"] = boost::json::array{};
    // The empty array stays on one line, because a line break before the closing bracket is
    // written only after an element.
    EXPECT_EQ(marshalIndent(o), "{\n"
                                "  \"version\": 2,\n"
                                "  \"routes\": [\n"
                                "    {\n"
                                "      \"id\": \"a\",\n"
                                "      \"port\": 8080\n"
                                "    }\n"
                                "  ],\n"
                                "  \"none\": []\n"
                                "}");
}

TEST(JSONEncode, Numbers) {
    // The smallest integer is spelled as a subtraction because 9223372036854775808 does not fit a
    // signed literal. 1e21 is the first power of ten in exponent form, while 0.000001 still prints
    // as a decimal. For 1e-7 the padded exponent "-07" loses its zero.
    struct {
        boost::json::value in;
        std::string want;
    } cases[] = {
        {std::int64_t{-9223372036854775807 - 1}, "-9223372036854775808"},
        {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
        {1.5, "1.5"},
        {100.0, "100"},
        {1e21, "1e+21"},
        {1e-7, "1e-7"},
        {0.000001, "0.000001"},
    };
    for (const auto& c : cases) EXPECT_EQ(marshal(c.in), c.want);
}

}  // namespace
