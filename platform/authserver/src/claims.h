// The claims about an account that the OpenID provider gives out, by scope,
// the same in the ID token and at UserInfo: one pure function decides them
// from what the system knows of the account.
#pragma once

#include <json/value.h>

#include <string>
#include <string_view>
#include <vector>

namespace keywarden::authserver {

// What the system's account database says of one account.
struct Account {
  std::string username;
  int64_t uid = -1;                 // -1: the system does not know the name
  std::string full_name;            // the GECOS full name; empty when unset
  std::vector<std::string> groups;  // Unix group names, primary first
};

// The account `username` as the system's user and group databases (NSS)
// describe it; a name they do not know gives uid -1 and nothing else.
Account LookupAccount(const std::string& username);

// The scope words this provider gives claims for, in the order discovery
// lists them (email only with a mail domain), and the claims it may give.
std::vector<std::string> SupportedScopes(bool with_email);
std::vector<std::string> SupportedClaims(bool with_email);

// The claims of `account` that `scope` (blank-separated words) opens, beside
// `sub`, which the caller adds:
//   profile: preferred_username, and name when the full name is set;
//   email:   email (USER@mail_domain) and email_verified false, only when
//            `mail_domain` is not empty;
//   groups:  groups, the account's Unix group names (an empty list when it
//            has none).
// Other words give nothing. Pure.
Json::Value ScopeClaims(const Account& account, std::string_view scope,
                        std::string_view mail_domain);

// True when `scope` holds the word `word`.
bool HasScopeWord(std::string_view scope, std::string_view word);

}  // namespace keywarden::authserver
