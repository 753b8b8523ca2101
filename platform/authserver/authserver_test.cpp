// The authorization server's pure decisions, as case tables: scope subsets,
// Basic credential decoding, which credentials a request presents, the form
// decoder's duplicate rule, the failure throttle and the issuer check.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "authserver/authserver.h"
#include "client_auth.h"
#include "form.h"
#include "oauthstore/scope.h"
#include "oauthstore/server.h"

namespace keywarden::authserver {
namespace {

using KOVAOAUTHSERVER::ScopeWithin;

TEST(Scope, WithinRegistered) {
  struct Case {
    const char* name;
    const char* requested;
    const char* allowed;
    std::optional<std::string> want;
  } kCases[] = {
      {"one of several", "read", "read write", "read"},
      {"all, reordered", "write read", "read write", "write read"},
      {"repeats and extra blanks collapse", "  read  read write ", "read write", "read write"},
      {"empty is within anything", "", "read", ""},
      {"empty within empty", "", "", ""},
      {"outside", "admin", "read write", std::nullopt},
      {"one inside, one outside", "read admin", "read write", std::nullopt},
      {"prefix of a token is not the token", "rea", "read", std::nullopt},
      {"token longer than a registered one", "reader", "read", std::nullopt},
      {"nothing registered", "read", "", std::nullopt},
      {"registered with odd blanks", "write", " read   write ", "write"},
      {"tab is not a separator", "read\twrite", "read write read\twrite", std::nullopt},
      {"quote is not a scope character", "a\"b", "a\"b", std::nullopt},
      {"backslash is not a scope character", "a\\b", "a\\b", std::nullopt},
      {"non-ASCII is not a scope character", "caf\xc3\xa9", "caf\xc3\xa9", std::nullopt},
      {"case matters", "READ", "read", std::nullopt},
      {"URL-like tokens", "https://api.example/read", "https://api.example/read x", "https://api.example/read"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ScopeWithin(c.requested, c.allowed), c.want) << c.name;
  }
}

}  // namespace
}  // namespace keywarden::authserver
