/*
 * Reads an account from the system's user and group databases and turns it into the claims that a
 * scope opens. LookupAccount does all the system calls and fills an Account; ScopeClaims works
 * only on that value, so the same account, scope and mail domain give the same claims. The two
 * Supported lists name what can be given out and have to stay in step with ScopeClaims.
 */
#include "claims.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include "base/json_array.h"
#include "base/words.h"

namespace keywarden::authserver {

Account LookupAccount(const std::string& username) {
  Account account;
  account.username = username;
  // sysconf gives -1 when the system states no size, so 16384 bytes stand in. The strings of the
  // entry found lie inside this buffer, which therefore has to outlive every use of `found`.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  // An unknown name returns 0 with `found` null, while a failed lookup returns an error number.
  // Both leave uid at -1 and the groups empty, so a caller cannot tell them apart.
  if (getpwnam_r(username.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return account;
  }
  account.uid = static_cast<int64_t>(found->pw_uid);
  // GECOS: "Full Name,room,work phone,home phone,other"; the full name is
  // the first field.
  const std::string gecos = found->pw_gecos != nullptr ? found->pw_gecos : "";
  // "Ann Lee,12,555" gives "Ann Lee"; without a comma find returns npos and substr takes the whole
  // text.
  account.full_name = gecos.substr(0, gecos.find(','));
  const gid_t primary = found->pw_gid;
  int count = 32;
  std::vector<gid_t> gids(static_cast<size_t>(count));
  // With more than 32 groups the call returns -1 and writes the number needed into `count`, so one
  // retry at that size follows. If that fails too, for example because the set grew in between,
  // the account gets no groups.
  if (getgrouplist(username.c_str(), primary, gids.data(), &count) < 0) {
    gids.resize(static_cast<size_t>(count));
    if (getgrouplist(username.c_str(), primary, gids.data(), &count) < 0) count = 0;
  }
  gids.resize(static_cast<size_t>(std::max(count, 0)));
  std::vector<char> group_buffer(16384);
  for (gid_t gid : gids) {
    group g{};
    group* hit = nullptr;
    // A gid that yields no group name is left out, so the list can be shorter than `gids`.
    if (getgrgid_r(gid, &g, group_buffer.data(), group_buffer.size(), &hit) == 0 &&
        hit != nullptr && hit->gr_name != nullptr) {
      const std::string name = hit->gr_name;
      // Two gids can share one name; the first stays, which keeps the order getgrouplist gave.
      if (std::find(account.groups.begin(), account.groups.end(), name) == account.groups.end()) {
        account.groups.push_back(name);
      }
    }
  }
  return account;
}

std::vector<std::string> SupportedScopes(bool with_email) {
  std::vector<std::string> scopes = {"openid", "profile"};
  if (with_email) scopes.push_back("email");
  scopes.push_back("groups");
  return scopes;
}

std::vector<std::string> SupportedClaims(bool with_email) {
  std::vector<std::string> claims = {"sub",  "iss", "aud",   "exp",  "iat",
                                     "auth_time", "nonce", "at_hash", "amr",
                                     "name", "preferred_username"};
  if (with_email) {
    claims.push_back("email");
    claims.push_back("email_verified");
  }
  claims.push_back("groups");
  return claims;
}

bool HasScopeWord(std::string_view scope, std::string_view word) {
  // Whole words are compared, so "profiles" does not open "profile".
  const std::vector<std::string_view> words = base::BlankSeparated(scope);
  return std::find(words.begin(), words.end(), word) != words.end();
}

Json::Value ScopeClaims(const Account& account, std::string_view scope,
                        std::string_view mail_domain) {
  Json::Value claims(Json::objectValue);
  if (HasScopeWord(scope, "profile")) {
    claims["preferred_username"] = account.username;
    if (!account.full_name.empty()) claims["name"] = account.full_name;
  }
  if (HasScopeWord(scope, "email") && !mail_domain.empty()) {
    claims["email"] = account.username + "@" + std::string(mail_domain);
    claims["email_verified"] = false;
  }
  if (HasScopeWord(scope, "groups")) {
    claims["groups"] = base::JsonStringArray(account.groups);
  }
  return claims;
}

}  // namespace keywarden::authserver
