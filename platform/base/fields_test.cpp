// The parsers and writers that both fronts share: form text with and without
// the OAuth rules, the Authorization scheme, media types and the OAuth
// error body.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/form_text.h"
#include "base/http_fields.h"
#include "base/words.h"
#include "base/oauth_error_body.h"

namespace keywarden::base {
namespace {

// Runs the shared text parsers over tables that pair an input with its exact expected result. Form
// pairs are flattened by Joined into text such as [a=1][b=2], so one string comparison covers
// names, values, order and repeats. The form table is read twice per row, with the default rules
// and with the OAuth rules, which puts the differences between the two side by side.
std::string Joined(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) out += "[" + name + "=" + value + "]";
  return out;
}

// The OAuth rules drop pairs with an empty value before they look for repeated names: "a=&a=2"
// gives [a=2], while "a=1&a=2" is refused. They also refuse a NUL, which the default rules let
// through.
TEST(ParseForm, OneParserWithTheOAuthRulesAsOptions) {
  struct Case {
    const char* name;
    std::string_view text;
    const char* plain;  // the pairs with the default rules, or "!" for a refusal
    const char* oauth;  // with kOAuthFormRules
  } const kCases[] = {
      {"pairs in order", "b=2&a=1", "[b=2][a=1]", "[b=2][a=1]"},
      {"plus and escapes", "a=x+y%2B%C3%A9", "[a=x y+\xc3\xa9]", "[a=x y+\xc3\xa9]"},
      {"empty pieces skipped", "&a=1&&b=2&", "[a=1][b=2]", "[a=1][b=2]"},
      {"no '=' is an empty value", "a&b=", "[a=][b=]", ""},
      {"a name twice", "a=1&a=2", "[a=1][a=2]", "!"},
      {"an empty value does not count as sent", "a=&a=2", "[a=][a=2]", "[a=2]"},
      {"empty name", "=1", "!", "!"},
      {"bad escape", "a=%zz", "!", "!"},
      {"escape cut short", "a=%4", "!", "!"},
      {"not UTF-8", "a=%ff", "!", "!"},
      {"NUL in a value", "a=x%00", "[a=x\\0]", "!"},
      {"NUL in a name", "a%00=1", "[a\\0=1]", "!"},
  };
  // Writes a NUL as a backslash and a zero, because the expected columns are C strings and would
  // end at a real one.
  auto Show = [](const std::string& joined) {
    std::string out;
    for (char c : joined) out += c == '\0' ? std::string("\\0") : std::string(1, c);
    return out;
  };
  for (const Case& c : kCases) {
    FormPairs pairs;
    std::string error;
    const bool plain = ParseForm(c.text, {}, &pairs, &error);
    EXPECT_EQ(plain ? Show(Joined(pairs)) : "!", c.plain) << c.name;
    // Reuses `pairs` from the first parse, so the parser must replace what the vector holds;
    // appending would show each pair twice.
    const bool oauth = ParseForm(c.text, kOAuthFormRules, &pairs, &error);
    EXPECT_EQ(oauth ? Show(Joined(pairs)) : "!", c.oauth) << c.name;
    if (!oauth) {
      EXPECT_FALSE(error.empty()) << c.name;
    }
  }
}

// Only the first run of blanks or tabs separates, so "a b" stays whole as credentials, and
// trailing blanks are dropped. A leading blank leaves the scheme empty.
TEST(Authorization, SchemeAndCredentialsSplitAlike) {
  struct Case {
    const char* value;
    const char* scheme;
    const char* credentials;
  } const kCases[] = {
      {"Bearer abc", "Bearer", "abc"},
      {"Basic\tYWI6Yw==", "Basic", "YWI6Yw=="},
      {"basic   YWI6Yw==  \t", "basic", "YWI6Yw=="},
      {"Basic", "Basic", ""},
      {"Basic   ", "Basic", ""},
      {"Basically YQ==", "Basically", "YQ=="},
      {"", "", ""},
      {" Bearer abc", "", "Bearer abc"},
      {"Bearer a b", "Bearer", "a b"},
  };
  for (const Case& c : kCases) {
    const Authorization a = SplitAuthorization(c.value);
    EXPECT_EQ(a.scheme, c.scheme) << c.value;
    EXPECT_EQ(a.credentials, c.credentials) << c.value;
  }
  EXPECT_TRUE(SplitAuthorization("bEaReR x").Is("Bearer"));
  // The scheme is compared as a whole word, not as a prefix.
  EXPECT_FALSE(SplitAuthorization("Basically x").Is("basic"));
  EXPECT_FALSE(SplitAuthorization("").Is("basic"));
}

TEST(MediaType, LowerCaseWithoutParametersOrBlanks) {
  EXPECT_EQ(MediaType("Application/JSON; charset=utf-8"), "application/json");
  EXPECT_EQ(MediaType(" application/x-www-form-urlencoded ;charset=UTF-8"),
            "application/x-www-form-urlencoded");
  EXPECT_EQ(MediaType("\ttext/html\t"), "text/html");
  EXPECT_EQ(MediaType(""), "");
}

// Each byte outside the permitted characters becomes one '?': the newline and the two bytes of the
// accented letter give the three at the end. An empty description leaves its member out.
TEST(OAuthErrorBody, KeepsTheDescriptionWithinItsCharacters) {
  EXPECT_EQ(OAuthErrorBody("invalid_request", "no \"such\" \\ thing\n\xc3\xa9"),
            R"({"error":"invalid_request","error_description":"no ?such? ? thing???"})");
  EXPECT_EQ(OAuthErrorBody("server_error", ""), R"({"error":"server_error"})");
}

// Only the space separates words here; a tab does not.
TEST(Words, BlankSeparatedDropsEmptyWordsOnly) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string_view> words;
  } const kCases[] = {
      {"empty", "", {}},
      {"blanks only", "   ", {}},
      {"one word", "openid", {"openid"}},
      {"leading, trailing and repeated blanks", "  a  b ", {"a", "b"}},
      {"a tab is part of a word", "a\tb c", {"a\tb", "c"}},
      {"order and repeats kept", "b a b", {"b", "a", "b"}},
  };
  for (const Case& c : kCases) EXPECT_EQ(BlankSeparated(c.text), c.words) << c.name;
}

}  // namespace
}  // namespace keywarden::base
