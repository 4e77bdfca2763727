/*
 * Checks base64 in both directions against fixed pairs, then the decoder alone on malformed input,
 * which yields nullopt.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"

namespace karvo {
namespace {

TEST(Base64, RoundTripsTheRfcVectors) {
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\x00\xfe", 3), "/wD+"}};
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64_encode(plain), encoded);
        EXPECT_EQ(base64_decode(encoded), plain) << encoded;
    }
}

TEST(Base64, DecodingRefusesWhatNoEncoderWrites) {
    EXPECT_EQ(base64_decode("Zm8"), "fo");  // padding left out
    // Leftover bits must be zero: "Zg==" decodes to "f", but the h in "Zh==" is 100001, whose low
    // four bits belong to no byte.
    for (const char* bad : {"Z", "Zm9v!", "Zm=v", "Zm9=", "Zh==", "Zm9v\n", "====", "Zg==="})
        EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace karvo
