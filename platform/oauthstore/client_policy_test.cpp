// Case tables for the client policy decisions: which grant a client may
// use, whose tokens it may introspect, how it may authenticate, what a
// policy may hold, and which redirect URI a request goes back to.
#include "oauthstore/client_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace KOVAOAUTHSERVER {
namespace {

// Builds a policy from the parts that the decisions look at and leaves both URI lists empty. It
// checks nothing, so the tests can also build policies that NormalizePolicy would refuse.
ClientPolicy Policy(bool is_public, std::vector<std::string> grants, bool resource_server = false) {
  ClientPolicy policy;
  policy.is_public = is_public;
  policy.grant_types = std::move(grants);
  policy.resource_server = resource_server;
  return policy;
}

TEST(ClientPolicy, GrantAllowedCases) {
  const ClientPolicy defaults = DefaultClientPolicy();
  const ClientPolicy signin_only = Policy(false, {"authorization_code", "refresh_token"});
  // A public policy that lists client_credentials can only come from a
  // database edited by hand: the decision still refuses it.
  const ClientPolicy public_forged = Policy(true, {"authorization_code", "client_credentials"});
  // A policy without grants is valid and simply allows none. An empty list must not be read as "no
  // restriction".
  const ClientPolicy none = Policy(false, {});
  // The policies are held by reference, so they have to be declared before the table and outlive
  // it.
  struct Case {
    const char* name;
    const ClientPolicy& policy;
    const char* grant;
    bool allowed;
  } kCases[] = {
      {"default: code", defaults, "authorization_code", true},
      {"default: refresh", defaults, "refresh_token", true},
      {"default: client credentials", defaults, "client_credentials", true},
      {"default: an unknown grant", defaults, "password", false},
      {"default: the empty grant", defaults, "", false},
      {"sign-in only: client credentials", signin_only, "client_credentials", false},
      {"sign-in only: code", signin_only, "authorization_code", true},
      {"public: code", public_forged, "authorization_code", true},
      {"public: client credentials never", public_forged, "client_credentials", false},
      {"public: refresh not listed", public_forged, "refresh_token", false},
      {"no grants: code", none, "authorization_code", false},
      {"grant names match exactly", defaults, "Authorization_code", false},
  };
  // Two conditions meet here: the grant must be listed, and a public client is refused
  // client_credentials even if it is. The forged policy shows both, since its listed code grant is
  // allowed, its listed client_credentials is not, and refresh_token fails because it is not
  // listed.
  for (const Case& c : kCases) EXPECT_EQ(GrantAllowed(c.policy, c.grant), c.allowed) << c.name;
}

TEST(ClientPolicy, IntrospectionAllowedCases) {
  const ClientPolicy plain = DefaultClientPolicy();
  // No grants at all, so the wider reach can only come from the resource server flag.
  const ClientPolicy rs = Policy(false, {}, true);
  // NormalizePolicy refuses this combination. The decision is tested with it all the same, because
  // it must not depend on the policy having been normalised.
  const ClientPolicy public_forged = Policy(true, {}, true);
  struct Case {
    const char* name;
    const char* caller;
    const ClientPolicy& policy;
    const char* token_client;
    bool allowed;
  } kCases[] = {
      {"own token", "a", plain, "a", true},
      {"another client's token without the role", "a", plain, "b", false},
      {"another client's token with the role", "rs", rs, "b", true},
      {"own token with the role", "rs", rs, "rs", true},
      {"a public client never gets the role's reach", "p", public_forged, "b", false},
      {"client ids compare exactly", "a", plain, "A", false},
  };
  // A client may introspect its own tokens in any case, and those of others only as a confidential
  // resource server. So "a" asking about "b" fails with the plain policy, while "rs" asking about
  // "b" succeeds.
  for (const Case& c : kCases) {
    EXPECT_EQ(IntrospectionAllowed(c.caller, c.policy, c.token_client), c.allowed) << c.name;
  }
}

TEST(ClientPolicy, AuthMethodCases) {
  const ClientPolicy confidential = DefaultClientPolicy();
  const ClientPolicy public_client = Policy(true, {"authorization_code"});
  // Of these two methods each kind of client may use exactly one, so a change of the public flag
  // switches the method too.
  EXPECT_TRUE(AuthMethodAllowed(confidential, AuthMethod::kSecret));
  EXPECT_FALSE(AuthMethodAllowed(confidential, AuthMethod::kNone))
      << "naming a confidential client proves nothing";
  EXPECT_TRUE(AuthMethodAllowed(public_client, AuthMethod::kNone));
  EXPECT_FALSE(AuthMethodAllowed(public_client, AuthMethod::kSecret))
      << "a public client has no secret to present";
}

// A stand-in for the registration rule: https URIs only.
bool HttpsOnly(std::string_view uri) { return uri.rfind("https://", 0) == 0; }

TEST(ClientPolicy, NormalizeCases) {
  const std::string registered = "https://app.example/cb";
  std::vector<std::string> many;
  // Counting up to and including kMaxPolicyUris gives one URI too many. Without its last element
  // the same list is the largest one allowed, which is how the URI table below uses it.
  for (size_t i = 0; i <= kMaxPolicyUris; ++i) many.push_back("https://app.example/" + std::to_string(i));
  // These cases carry no URIs, so each verdict comes from the public flag, the grants or the role
  // alone.
  struct Case {
    const char* name;
    ClientPolicy policy;
    PolicyProblem problem;
  } kCases[] = {
      {"default", DefaultClientPolicy(), PolicyProblem::kNone},
      {"public sign-in", Policy(true, {"authorization_code", "refresh_token"}), PolicyProblem::kNone},
      {"public with client credentials", Policy(true, {"client_credentials"}),
       PolicyProblem::kPublicClientCredentials},
      {"public resource server", Policy(true, {"authorization_code"}, true),
       PolicyProblem::kPublicResourceServer},
      {"confidential resource server", Policy(false, {}, true), PolicyProblem::kNone},
      {"unknown grant", Policy(false, {"authorization_code", "password"}),
       PolicyProblem::kUnknownGrant},
      {"implicit is no grant here", Policy(false, {"implicit"}), PolicyProblem::kUnknownGrant},
      {"no grants at all", Policy(false, {}), PolicyProblem::kNone},
  };
  for (Case& c : kCases) {
    ClientPolicy out;
    EXPECT_EQ(NormalizePolicy(c.policy, registered, HttpsOnly, &out), c.problem) << c.name;
  }

  ClientPolicy uris = DefaultClientPolicy();
  // Three entries shrink to one: the first is kept, the second is the registered URI, which is
  // valid without being listed, and the third repeats the first.
  uris.redirect_uris = {"https://test.example/cb", registered, "https://test.example/cb"};
  uris.post_logout_redirect_uris = {"https://app.example/bye", "https://app.example/bye"};
  // The order shows how repeats are dropped. The first occurrences stay where they were, so
  // refresh_token remains in front. Sorting would have put authorization_code first.
  uris.grant_types = {"refresh_token", "authorization_code", "refresh_token"};
  ClientPolicy out;
  ASSERT_EQ(NormalizePolicy(uris, registered, HttpsOnly, &out), PolicyProblem::kNone);
  EXPECT_EQ(out.redirect_uris, std::vector<std::string>{"https://test.example/cb"})
      << "repeats and the registered URI dropped";
  EXPECT_EQ(out.post_logout_redirect_uris, std::vector<std::string>{"https://app.example/bye"});
  EXPECT_EQ(out.grant_types, (std::vector<std::string>{"refresh_token", "authorization_code"}));

  // Here the grants are the default ones, so the URIs alone decide. The limit applies to each of
  // the two lists, and an empty string counts as a bad URI, not as an absent one.
  struct UriCase {
    const char* name;
    std::vector<std::string> redirect;
    std::vector<std::string> logout;
    PolicyProblem problem;
  } kUriCases[] = {
      {"redirect outside the rule", {"http://evil.example/cb"}, {}, PolicyProblem::kBadUri},
      {"empty redirect", {""}, {}, PolicyProblem::kBadUri},
      {"logout outside the rule", {}, {"javascript:alert(1)"}, PolicyProblem::kBadUri},
      {"one too many redirects", many, {}, PolicyProblem::kTooManyUris},
      {"one too many logouts", {}, many, PolicyProblem::kTooManyUris},
      {"as many as allowed",
       std::vector<std::string>(many.begin(), many.begin() + kMaxPolicyUris), {}, PolicyProblem::kNone},
  };
  for (const UriCase& c : kUriCases) {
    ClientPolicy policy = DefaultClientPolicy();
    policy.redirect_uris = c.redirect;
    policy.post_logout_redirect_uris = c.logout;
    // A recognisable value that normalising could not produce, because "marker" is no known grant.
    // If it is still there after a refusal, the output was not written.
    ClientPolicy kept = Policy(true, {"marker"});
    const PolicyProblem problem = NormalizePolicy(policy, registered, HttpsOnly, &kept);
    EXPECT_EQ(problem, c.problem) << c.name;
    // Only refusals are checked for this. On success the output is meant to be replaced.
    if (problem != PolicyProblem::kNone) {
      EXPECT_EQ(kept, Policy(true, {"marker"})) << c.name << ": written although refused";
    }
  }
}

TEST(ClientPolicy, RedirectUriChoiceAmongSeveral) {
  const std::string one = "https://app.example/cb";
  const std::vector<std::string> extra = {"https://test.example/cb", "http://127.0.0.1:9999/cb"};
  // The requested URI is optional to tell a missing parameter from an empty one, although both are
  // treated alike. An empty chosen value means that the request has no URI to go back to and must
  // be refused.
  struct Case {
    const char* name;
    std::optional<std::string> requested;
    std::vector<std::string> extra;
    std::optional<std::string> chosen;
  } kCases[] = {
      {"one registered, none asked: that one", std::nullopt, {}, one},
      {"one registered, empty asked counts as none", std::string(), {}, one},
      {"several, none asked: must be named", std::nullopt, extra, std::nullopt},
      {"several, empty asked: must be named", std::string(), extra, std::nullopt},
      {"several, the registered one", one, extra, one},
      {"several, an extra one", "http://127.0.0.1:9999/cb", extra, "http://127.0.0.1:9999/cb"},
      {"several, an extra one with a trailing slash", "https://test.example/cb/", extra,
       std::nullopt},
      {"several, an extra one's prefix", "https://test.example/", extra, std::nullopt},
      {"several, another port", "http://127.0.0.1:9998/cb", extra, std::nullopt},
      {"an extra one of another client's list", "https://other.example/cb", extra, std::nullopt},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ChooseRedirectUri(c.requested, one, c.extra), c.chosen) << c.name;
  }
  // The URI asked for is on the extra list, so this shows that a match there is not enough by
  // itself.
  EXPECT_EQ(ChooseRedirectUri(extra[0], "", extra), std::nullopt)
      << "a client without a registered URI matches nothing";
}

TEST(ClientPolicy, PostLogoutRedirectIsOneOfTheList) {
  ClientPolicy policy = DefaultClientPolicy();
  policy.post_logout_redirect_uris = {"https://app.example/bye"};
  EXPECT_TRUE(PostLogoutRedirectListed(policy, "https://app.example/bye"));
  // The same address with a query added is a different URI here. A client that needs parameters
  // has to list the full form.
  EXPECT_FALSE(PostLogoutRedirectListed(policy, "https://app.example/bye?x=1"));
  EXPECT_FALSE(PostLogoutRedirectListed(policy, ""));
  // The default policy lists no logout URIs, so a client that never set any gets no redirect after
  // logout.
  EXPECT_FALSE(PostLogoutRedirectListed(DefaultClientPolicy(), "https://app.example/bye"));
}

}  // namespace
}  // namespace KOVAOAUTHSERVER
