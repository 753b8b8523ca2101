// Hex, SHA-256 and the random source.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/base64.h"
#include "base/hex.h"
#include "base/random.h"
#include "base/sha256.h"

namespace keywarden::base {
namespace {

TEST(Hex, EncodesEveryByteAndDecodesOnlyLowerCasePairs) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string hex = HexEncode(all);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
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

TEST(Base64Url, KnownTextsRoundTripsAndRefusals) {
  // RFC 4648 section 10 vectors in the URL alphabet, without padding, and
  // bytes that use the two characters where the alphabets differ.
  struct Case {
    const char* bytes;
    const char* text;
  } const kKnown[] = {
      {"", ""},         {"f", "Zg"},          {"fo", "Zm8"},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
  };
  for (const Case& c : kKnown) {
    EXPECT_EQ(Base64UrlEncode(std::string_view(c.bytes)), c.text) << c.bytes;
    std::string back;
    ASSERT_TRUE(Base64UrlDecode(c.text, &back)) << c.text;
    EXPECT_EQ(back, c.bytes) << c.text;
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string back;
  ASSERT_TRUE(Base64UrlDecode(Base64UrlEncode(all), &back));
  EXPECT_EQ(back, all);

  const char* const kRefused[] = {
      "Zg==",  // padding
      "Zm9v+", "Zm9v/",  // the standard alphabet
      "Zm 9v", "Zm9v\n",  // blanks
      "Z",     // one character cannot hold a byte
      "Zh",    // unused bits set: a second text for "f"
      "Zm9",   // likewise for "fo"
  };
  for (const char* text : kRefused) {
    std::string bytes = "untouched";
    EXPECT_FALSE(Base64UrlDecode(text, &bytes)) << text;
    EXPECT_EQ(bytes, "untouched") << text;
  }
}

TEST(Sha256, KnownDigests) {
  // FIPS 180-2 examples.
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(std::string("a\0b", 3)), Sha256Hex(std::string("a\0b", 3)));
  EXPECT_NE(Sha256Hex(std::string("a\0b", 3)), Sha256Hex("a"));
}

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

}  // namespace
}  // namespace keywarden::base
