// The client policy decisions: pure functions, no store access.
#include "oauthstore/client_policy.h"

#include <algorithm>

namespace KOVAOAUTHSERVER {
namespace {

// Exact, case-sensitive comparison; the redirect checks below rely on it, so no prefix or pattern
// ever matches.
bool Contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// `list` without repeats (first occurrence kept) and without `skip`.
std::vector<std::string> Distinct(const std::vector<std::string>& list, std::string_view skip) {
  std::vector<std::string> out;
  for (const std::string& item : list) {
    // An empty skip makes this drop empty strings, which is how NormalizePolicy cleans its grant
    // and post-logout lists.
    if (item != skip && !Contains(out, item)) out.push_back(item);
  }
  return out;
}

bool KnownGrant(std::string_view grant) {
  return std::find(std::begin(kKnownGrants), std::end(kKnownGrants), grant) !=
         std::end(kKnownGrants);
}

}  // namespace

ClientPolicy DefaultClientPolicy() {
  ClientPolicy policy;
  for (std::string_view grant : kKnownGrants) policy.grant_types.emplace_back(grant);
  return policy;
}

// Works on a copy and writes out only when no problem was found. The registered URI is dropped
// from the extra ones as a repeat: with A registered, the list A, B, B becomes B.
PolicyProblem NormalizePolicy(const ClientPolicy& policy, std::string_view registered_redirect_uri,
                              bool (*valid_uri)(std::string_view), ClientPolicy* out) {
  ClientPolicy next = policy;
  next.grant_types = Distinct(policy.grant_types, std::string_view());
  next.redirect_uris = Distinct(policy.redirect_uris, registered_redirect_uri);
  next.post_logout_redirect_uris = Distinct(policy.post_logout_redirect_uris, std::string_view());
  for (const std::string& grant : next.grant_types) {
    if (!KnownGrant(grant)) return PolicyProblem::kUnknownGrant;
  }
  if (next.is_public && Contains(next.grant_types, kGrantClientCredentials)) {
    return PolicyProblem::kPublicClientCredentials;
  }
  if (next.is_public && next.resource_server) return PolicyProblem::kPublicResourceServer;
  for (const auto* list : {&next.redirect_uris, &next.post_logout_redirect_uris}) {
    for (const std::string& uri : *list) {
      if (!valid_uri(uri)) return PolicyProblem::kBadUri;
    }
    // Counted after repeats are removed, so they do not use up the limit; exactly kMaxPolicyUris
    // entries still pass.
    if (list->size() > kMaxPolicyUris) return PolicyProblem::kTooManyUris;
  }
  *out = std::move(next);
  return PolicyProblem::kNone;
}

bool GrantAllowed(const ClientPolicy& policy, std::string_view grant_type) {
  // Checked here as well as in NormalizePolicy, so a public policy that lists this grant without
  // having been normalized is still refused it.
  if (policy.is_public && grant_type == kGrantClientCredentials) return false;
  return Contains(policy.grant_types, grant_type);
}

// The two methods exclude each other: a public client that presents a secret is refused just like
// a confidential one that presents none.
bool AuthMethodAllowed(const ClientPolicy& policy, AuthMethod method) {
  return policy.is_public ? method == AuthMethod::kNone : method == AuthMethod::kSecret;
}

// A client may ask about its own tokens whatever its policy; tokens of others need a confidential
// resource server.
bool IntrospectionAllowed(std::string_view caller, const ClientPolicy& caller_policy,
                          std::string_view token_client_id) {
  if (caller == token_client_id) return true;
  return caller_policy.resource_server && !caller_policy.is_public;
}

std::optional<std::string> ChooseRedirectUri(const std::optional<std::string>& requested,
                                             std::string_view registered,
                                             const std::vector<std::string>& extra) {
  if (registered.empty()) return std::nullopt;
  // An absent and an empty request count alike, and the default applies only when there is no
  // choice. With A registered and B extra, no request gives nothing, B gives B, and C gives
  // nothing.
  if (!requested || requested->empty()) {
    if (!extra.empty()) return std::nullopt;
    return std::string(registered);
  }
  if (*requested == registered || Contains(extra, *requested)) return *requested;
  return std::nullopt;
}

bool PostLogoutRedirectListed(const ClientPolicy& policy, std::string_view uri) {
  return !uri.empty() && Contains(policy.post_logout_redirect_uris, uri);
}

}  // namespace KOVAOAUTHSERVER
