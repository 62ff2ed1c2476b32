#include "lib/http/files/accept_encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct codingCase {
    std::string header;
    std::string want;
};

class ChooseCodingTest : public testing::TestWithParam<codingCase> {};

TEST_P(ChooseCodingTest, GzipOffered) {
    EXPECT_EQ(lib::http::chooseCoding(GetParam().header, {"gzip"}), GetParam().want) << GetParam().header;
}

INSTANTIATE_TEST_SUITE_P(Headers, ChooseCodingTest,
                         testing::Values(
                             // No header, or an empty one: the file as it is.
                             codingCase{"", ""}, codingCase{"  ", ""},
                             // What browsers send.
                             codingCase{"gzip, deflate, br, zstd", "gzip"}, codingCase{"GZip", "gzip"},
                             codingCase{"x-gzip", "gzip"}, codingCase{"deflate, br", ""},
                             // Weights: zero refuses, any other weight accepts.
                             codingCase{"gzip;q=0", ""}, codingCase{"gzip; q=0.000", ""},
                             codingCase{"gzip;q=0.001", "gzip"}, codingCase{"gzip ; Q=1.000", "gzip"},
                             codingCase{"gzip;q=0, *", ""},
                             // "*" stands for every coding not named.
                             codingCase{"*", "gzip"}, codingCase{"*;q=0", ""}, codingCase{"br, *;q=0.5", "gzip"},
                             // Identity preferred over gzip keeps the file as it is; a tie goes to gzip.
                             codingCase{"gzip;q=0.5, identity", ""}, codingCase{"gzip;q=0.5, identity;q=0.5", "gzip"},
                             codingCase{"gzip;q=0.1, identity;q=0", "gzip"}, codingCase{"gzip;q=0.5, *;q=0.9", ""},
                             // Malformed weights make their entry count as absent.
                             codingCase{"gzip;q=2", ""}, codingCase{"gzip;q=1.5", ""}, codingCase{"gzip;q=0.5000", ""},
                             codingCase{"gzip;q=", ""}, codingCase{"gzip;q=.5", ""}, codingCase{"gzip;level=9", ""},
                             codingCase{"gzip;q=x, gzip", "gzip"},
                             // The first well-formed entry of a name counts.
                             codingCase{"gzip;q=0, gzip", ""}, codingCase{",, gzip ,", "gzip"},
                             codingCase{"gzipx, xgzip", ""}));

TEST(ChooseCoding, TheHighestWeightOfSeveralOffered) {
    EXPECT_EQ(lib::http::chooseCoding("gzip;q=0.5, br", {"gzip", "br"}), "br");
    EXPECT_EQ(lib::http::chooseCoding("gzip, br", {"gzip", "br"}), "gzip");
    EXPECT_EQ(lib::http::chooseCoding("gzip;q=0, br;q=0", {"gzip", "br"}), "");
}

}  // namespace
