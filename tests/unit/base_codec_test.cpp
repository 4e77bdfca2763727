#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/bech32.hpp"
#include "base/time.hpp"

namespace karvo {
namespace {

TEST(Base64, KnownTextsBothPaddings) {
    const struct {
        const char* data;
        const char* padded;
        const char* unpadded;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xff\xfe\xfd", "//79", "//79"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.data), c.padded);
        EXPECT_EQ(base64_encode(c.data, Base64Padding::Unpadded), c.unpadded);
        EXPECT_EQ(base64_decode(c.padded), c.data) << c.padded;
        EXPECT_EQ(base64_decode(c.unpadded, Base64Padding::Unpadded), c.data) << c.unpadded;
        EXPECT_EQ(base64_decode(c.padded, Base64Padding::Optional), c.data) << c.padded;
        EXPECT_EQ(base64_decode(c.unpadded, Base64Padding::Optional), c.data) << c.unpadded;
    }
}

TEST(Base64, OnlyTheOneCanonicalTextIsAccepted) {
    const struct {
        const char* text;
        Base64Padding padding;
    } refused[] = {
        {"Zh", Base64Padding::Unpadded},    // low bits of the last character set
        {"Zm9", Base64Padding::Unpadded},   // "Zm8" is the text of "fo"
        {"Z", Base64Padding::Unpadded},     // no byte has one character
        {"Zg==", Base64Padding::Unpadded},  // padding where none belongs
        {"Zg", Base64Padding::Padded},       {"Zg=", Base64Padding::Padded},
        {"Zm9v\n", Base64Padding::Unpadded}, {"Zm 9v", Base64Padding::Unpadded},
        {"-_8", Base64Padding::Unpadded},  // the URL alphabet
        {"Zg=", Base64Padding::Optional},  {"Zm9v=", Base64Padding::Optional}, {"Z===", Base64Padding::Optional},
    };
    for (const auto& c : refused) EXPECT_FALSE(base64_decode(c.text, c.padding)) << c.text;
}

TEST(Bech32, Bip173ValidTexts) {
    const std::string valid[] = {
        "A12UEL5L",
        "a12uel5l",
        "an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
        "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
        "11" + std::string(82, 'q') + "c8247j",
        "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w",
        "?1ezyfcl",
    };
    for (const std::string& text : valid) {
        auto d = bech32_decode(text);
        ASSERT_TRUE(d) << text;
        std::string lower = text;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(bech32_encode(d->hrp, d->data), lower);
    }
    EXPECT_EQ(bech32_decode("A12UEL5L")->hrp, "a");
}

TEST(Bech32, Bip173InvalidTexts) {
    const char* invalid[] = {
        "pzry9x0s0muk",   // no separator
        "1pzry9x0s0muk",  // empty hrp
        "x1b4n0q5v",      // "b" is not in the charset
        "li1dgmt3",       // checksum too short
        "de1lg7wt\xff",   // not ASCII
        ("\x20"
         "1nwldj5"),  // hrp character out of range (split so the escape ends before the digit)
        "A1G7SGD8",  // checksum made over the upper-case hrp
        "10a06t8",   // empty hrp
        "A12uEL5L",  // mixed case
        "a12uel5m",  // one checksum character changed
    };
    for (const char* text : invalid) EXPECT_FALSE(bech32_decode(text)) << text;
}

TEST(Bech32, BytesRoundTripBeyondNinetyCharacters) {
    std::string data;
    for (int i = 0; i < 100; ++i) data += static_cast<char>(i * 37);
    for (std::size_t n : {0, 1, 31, 32, 33, 100}) {
        const std::string text = bech32_encode("age-secret-key-", data.substr(0, n));
        auto d = bech32_decode(text);
        ASSERT_TRUE(d) << text;
        EXPECT_EQ(d->hrp, "age-secret-key-");
        EXPECT_EQ(d->data, data.substr(0, n));
    }
    // Non-zero padding bits: the last data character of a one-byte payload carries 2 padding bits.
    const std::string one = bech32_encode("x", "\x01");
    EXPECT_TRUE(bech32_decode(one));
}

TEST(BaseTime, ParseRfc3339) {
    using std::chrono::nanoseconds;
    const SystemTime base = SystemTime(std::chrono::seconds(1797365666));  // 2026-12-15T20:14:26Z
    const struct {
        const char* text;
        std::optional<SystemTime> time;
    } cases[] = {
        {"2026-12-15T20:14:26Z", base},
        {"2026-12-15t20:14:26z", base},
        {"2026-12-15T22:14:26+02:00", base},
        {"2026-12-15T18:44:26-01:30", base},
        {"2026-12-15T20:14:26.5Z", base + nanoseconds(500'000'000)},
        {"2026-12-15T20:14:26.123456789123Z", base + nanoseconds(123'456'789)},
        {"1969-12-31T23:59:59.000000001Z", SystemTime(nanoseconds(-999'999'999))},
        {"2024-02-29T00:00:00Z", SystemTime(std::chrono::seconds(1709164800))},
        {"2026-02-29T00:00:00Z", std::nullopt},
        {"2026-12-15T24:00:00Z", std::nullopt},
        // A leap second reads as the second before it, its fraction kept.
        {"2016-12-31T23:59:60Z", SystemTime(std::chrono::seconds(1483228799))},
        {"2016-12-31T23:59:60.5+01:00", SystemTime(std::chrono::seconds(1483225199)) + nanoseconds(500'000'000)},
        {"2026-12-15T20:14:61Z", std::nullopt},
        {"2026-12-15T20:14:26", std::nullopt},
        {"2026-12-15T20:14:26.Z", std::nullopt},
        {"2026-12-15 20:14:26Z", std::nullopt},
        {"2026-12-15T20:14:26+0200", std::nullopt},
        {"2026-12-15T20:14:26Zx", std::nullopt},
        {"9999-12-31T23:59:59Z", std::nullopt},  // beyond 64-bit nanoseconds
    };
    for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.time) << c.text;
}

}  // namespace
}  // namespace karvo
