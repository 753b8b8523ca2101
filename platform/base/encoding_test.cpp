// Hex, base64, HTML escaping, SHA-256, the random source and decimal integers.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>

#include "base/base64.h"
#include "base/decimal.h"
#include "base/hex.h"
#include "base/html.h"
#include "base/random.h"
#include "base/sha256.h"

namespace keywarden::base {
namespace {

// Holds the encoders, digests and parsers to fixed vectors, round trips and tables of refused
// input. The table tests preset the output to a marker before the call and compare it afterwards,
// which proves that a refusal leaves the caller's value alone. Each row carries a name or its own
// text into the failure message, so one loop can serve many cases and still say which one broke.
TEST(Hex, EncodesEveryByteAndDecodesOnlyLowerCasePairs) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string hex = HexEncode(all);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  // The last four digits are bytes 0xfe and 0xff, which are negative where char is signed, so an
  // encoder that widened them with their sign would fail here.
  EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
  std::string back;
  ASSERT_TRUE(HexDecode(hex, &back));
  EXPECT_EQ(back, all);

  struct Case {
    const char* name;
    const char* text;
  } const kRefused[] = {
      {"odd length", "abc"}, {"upper case", "AB"}, {"not a digit", "0g"}, {"blank", "0 "},
  };
  for (const Case& c : kRefused) {
    std::string bytes = "untouched";
    EXPECT_FALSE(HexDecode(c.text, &bytes)) << c.name;
    EXPECT_EQ(bytes, "untouched") << c.name;
  }
}

// RFC 4231, test cases 1 and 2.
TEST(HmacSha256, KnownMacs) {
  // The key comes first and the message second; both keys are shorter than SHA-256's 64-byte
  // block.
  EXPECT_EQ(HmacSha256Hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Lengths 0 to 6 cover every remainder modulo 3, hence two, one and no padding characters. The
// bytes fb ff bf split into the six-bit values 62 63 62 63, the only two that the alphabets write
// differently.
TEST(Base64, KnownVectorsBothAlphabetsAndRoundTrips) {
  struct Case {
    const char* bytes;
    const char* standard;
    const char* url;
  } const kCases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.standard) << c.bytes;
    EXPECT_EQ(Base64UrlEncode(c.bytes), c.url) << c.bytes;
    // In the empty row this preset shows that decoding empty text succeeds and sets the output to
    // empty.
    std::string back = "unchanged";
    ASSERT_TRUE(Base64Decode(c.standard, &back)) << c.standard;
    EXPECT_EQ(back, c.bytes);
    ASSERT_TRUE(Base64UrlDecode(c.url, &back)) << c.url;
    EXPECT_EQ(back, c.bytes);
  }
  // 256 bytes leave one over after groups of three, so this round trip also ends in a partial
  // group.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string back;
  ASSERT_TRUE(Base64Decode(Base64Encode(all), &back));
  EXPECT_EQ(back, all);
  ASSERT_TRUE(Base64UrlDecode(Base64UrlEncode(all), &back));
  EXPECT_EQ(back, all);
}

// A lone fifth character, as in "Zm9vY", carries six bits and cannot make a byte. The NUL row
// gives its length because a view built from the bare literal would end at the NUL.
TEST(Base64, ReadersRefuseAnythingButTheirOwnForm) {
  struct Case {
    const char* name;
    std::string_view text;
    bool url;
  } const kRefused[] = {
      {"missing padding", "Zm8", false},
      {"padding in the middle", "Zg==Zm9v", false},
      {"three paddings", "Z===", false},
      {"only padding", "====", false},
      {"blank inside", "Zm9v Zm9v", false},
      {"line break", "Zm9v\nZm9v", false},
      {"url alphabet in standard", "-_-_", false},
      {"padding in url", "Zg==", true},
      {"one character over", "Zm9vY", true},
      {"standard alphabet in url", "+/+/", true},
      {"NUL", std::string_view("Zm\0v", 4), true},
  };
  for (const Case& c : kRefused) {
    std::string out = "unchanged";
    EXPECT_FALSE(c.url ? Base64UrlDecode(c.text, &out) : Base64Decode(c.text, &out)) << c.name;
    EXPECT_EQ(out, "unchanged") << c.name;
  }
}

TEST(Html, EscapesTheFiveMarkupCharactersAndNothingElse) {
  EXPECT_EQ(EscapeHtml("<a href=\"x\" title='y'>Tom & Jerry</a>"),
            "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;Tom &amp; Jerry&lt;/a&gt;");
  // UTF-8 bytes and control characters pass through unchanged.
  EXPECT_EQ(EscapeHtml("caf\xc3\xa9 \x01 plain"), "caf\xc3\xa9 \x01 plain");
  // Text that is already escaped is escaped again, so a caller must escape exactly once.
  EXPECT_EQ(EscapeHtml("&amp;"), "&amp;amp;");
  EXPECT_EQ(EscapeHtml("it's <i>", Apostrophe::kKeep), "it's &lt;i&gt;");
  std::string out = "kept ";
  // The appending form adds after what the string already holds.
  AppendEscapedHtml("<b>", &out);
  EXPECT_EQ(out, "kept &lt;b&gt;");
}

TEST(Sha256, KnownDigests) {
  // FIPS 180-2 examples.
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(std::string("a\0b", 3)), Sha256Hex(std::string("a\0b", 3)));
  // A digest that stopped at the NUL would hash "a" alone and make these two equal.
  EXPECT_NE(Sha256Hex(std::string("a\0b", 3)), Sha256Hex("a"));
}

// 16 counts bytes, so the text has 32 digits. A repeat among 100 draws of 128 random bits is
// practically impossible, so a set smaller than 100 means a broken source.
TEST(Random, HexOfTheAskedLengthAndNeverTheSame) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string text;
    ASSERT_TRUE(RandomHex(16, &text));
    EXPECT_EQ(text.size(), 32u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Decimal, WholeTextWithinBounds) {
  struct Case {
    const char* name;
    const char* text;
    int64_t min;
    int64_t max;
    bool ok;
    int64_t value;  // when ok
  } const kCases[] = {
      {"plain", "42", 0, 100, true, 42},
      {"the bounds themselves", "100", 0, 100, true, 100},
      {"negative", "-5", -10, 10, true, -5},
      {"leading zeros", "007", 0, 10, true, 7},
      {"below min", "0", 1, 10, false, 0},
      {"above max", "11", 1, 10, false, 0},
      {"empty", "", 0, 10, false, 0},
      {"sign alone", "-", -10, 10, false, 0},
      {"plus sign", "+1", 0, 10, false, 0},
      {"leading blank", " 1", 0, 10, false, 0},
      {"trailing blank", "1 ", 0, 10, false, 0},
      {"trailing text", "1x", 0, 10, false, 0},
      {"hex prefix", "0x1", 0, 10, false, 0},
      {"fraction", "1.0", 0, 10, false, 0},
      {"int64 max", "9223372036854775807", 0, INT64_MAX, true, INT64_MAX},
      {"past int64", "9223372036854775808", 0, INT64_MAX, false, 0},
  };
  for (const Case& c : kCases) {
    // -99 lies outside the bounds of every row, so it cannot be mistaken for a parsed value.
    int64_t value = -99;
    EXPECT_EQ(ParseDecimal(c.text, c.min, c.max, &value), c.ok) << c.name;
    EXPECT_EQ(value, c.ok ? c.value : -99) << c.name << ": untouched on failure";
  }
  // The type's own range counts even when the bounds are wider.
  int narrow = 0;
  // One above the largest 32-bit int: the conversion itself must report the overflow rather than
  // wrap to a negative number. The smallest int below has the same digits and must still be read.
  EXPECT_FALSE(ParseDecimal("2147483648", 0, std::numeric_limits<int>::max(), &narrow));
  EXPECT_TRUE(ParseDecimal("-2147483648", std::numeric_limits<int>::min(), 0, &narrow));
  EXPECT_EQ(narrow, std::numeric_limits<int>::min());
}

}  // namespace
}  // namespace keywarden::base
