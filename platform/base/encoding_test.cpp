// Hex, SHA-256 and the random source.
#include <gtest/gtest.h>

#include <set>
#include <string>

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

// RFC 4231, test cases 1 and 2.
TEST(HmacSha256, KnownMacs) {
  EXPECT_EQ(HmacSha256Hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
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
