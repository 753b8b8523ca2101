/*
 * Refuses, tidies and compares space-separated scope lists. One token with a character outside the
 * accepted set refuses the whole list, and repeated tokens keep their first place. The check
 * against an allowed list runs on the tidied form and is all or nothing, so a single token not
 * allowed yields no scope.
 */
#include "oauthstore/scope.h"

#include "base/words.h"

#include <algorithm>
#include <vector>

namespace KOVAOAUTHSERVER {
namespace {

bool IsScopeChar(unsigned char ch) {
  return ch == 0x21 || (ch >= 0x23 && ch <= 0x5b) || (ch >= 0x5d && ch <= 0x7e);
}

}  // namespace

std::optional<std::string> NormalizeScope(std::string_view scope) {
  std::vector<std::string_view> seen;
  std::string out;
  for (std::string_view token : keywarden::base::BlankSeparated(scope)) {
    if (!std::all_of(token.begin(), token.end(),
                     [](char ch) { return IsScopeChar(static_cast<unsigned char>(ch)); })) {
      return std::nullopt;
    }
    // Order is kept, not sorted: "b a b" becomes "b a".
    if (std::find(seen.begin(), seen.end(), token) != seen.end()) continue;
    seen.push_back(token);
    if (!out.empty()) out += ' ';
    out += token;
  }
  return out;
}

std::optional<std::string> ScopeWithin(std::string_view requested, std::string_view allowed) {
  std::optional<std::string> normal = NormalizeScope(requested);
  if (!normal) return std::nullopt;
  const std::vector<std::string_view> permitted = keywarden::base::BlankSeparated(allowed);
  for (std::string_view token : keywarden::base::BlankSeparated(*normal)) {
    if (std::find(permitted.begin(), permitted.end(), token) == permitted.end()) {
      return std::nullopt;
    }
  }
  return normal;
}

}  // namespace KOVAOAUTHSERVER
