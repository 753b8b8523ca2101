// What each client may do at the OAuth endpoints, and the decisions taken
// from it. The decisions are pure functions (thread-safe, no store access);
// the store keeps one policy per client (oauthstore/client_admin.h) and
// hands it out with the authenticated client (ServerClient::policy).
//
// A client without a stored policy has DefaultClientPolicy(), so clients
// registered through KOVA.OAUTH's Client add, and every client of a
// database written before policies existed, keep working as before.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace KOVAOAUTHSERVER {

// The grant types a policy may name, each the token endpoint's grant_type
// value (the authorization endpoint counts as authorization_code).
inline constexpr std::string_view kGrantAuthorizationCode = "authorization_code";
inline constexpr std::string_view kGrantRefreshToken = "refresh_token";
inline constexpr std::string_view kGrantClientCredentials = "client_credentials";
inline constexpr std::string_view kGrantDeviceCode = "urn:ietf:params:oauth:grant-type:device_code";
inline constexpr std::string_view kKnownGrants[] = {
    kGrantAuthorizationCode,
    kGrantRefreshToken,
    kGrantClientCredentials,
    kGrantDeviceCode,
};

// At most this many extra redirect URIs, and as many post-logout redirect
// URIs, per client.
inline constexpr size_t kMaxPolicyUris = 16;

struct ClientPolicy {
  // A public client (RFC 8252: native and browser applications) has no
  // secret: it authenticates with token_endpoint_auth_method "none", must use
  // PKCE and may never use client_credentials. A confidential client
  // authenticates with its secret (client_secret_basic or client_secret_post).
  bool is_public = false;
  // Allowed grant types, each one of kKnownGrants, each once, in the order
  // given when the policy was set.
  std::vector<std::string> grant_types;
  // The resource-server role: the client may introspect tokens issued to
  // other clients. Without it introspection shows only its own tokens.
  bool resource_server = false;
  // Redirect URIs beyond the one registered with the client, each within the
  // registration rule, none equal to another or to the registered one.
  std::vector<std::string> redirect_uris;
  // Where the logout endpoint may send the browser back to, each within the
  // registration rule.
  std::vector<std::string> post_logout_redirect_uris;

  bool operator==(const ClientPolicy&) const = default;
};

// The policy of a client that has none stored: confidential, allowed every
// grant of kKnownGrants (what every client could use before policies
// existed, and the device grant, which clients of that time never asked
// for and which only works after a user approves it), no resource-server
// role and no extra URIs. The role is withheld because it exposes other clients' users
// and scopes; it is the one capability that a client of an older database
// loses until the administrator grants it.
ClientPolicy DefaultClientPolicy();

// Why a policy cannot be stored (PolicyProblem::kNone: it can).
enum class PolicyProblem {
  kNone,
  kUnknownGrant,               // a grant type not in kKnownGrants
  kPublicClientCredentials,    // a public client allowed client_credentials
  kPublicResourceServer,       // a public client given the resource-server role
  kBadUri,                     // a URI outside the registration rule
  kTooManyUris,                // more than kMaxPolicyUris in one list
};

// `policy` made ready to store: duplicate grant types and URIs dropped
// (first one kept), extra redirect URIs equal to `registered_redirect_uri`
// dropped, and then checked in the order of PolicyProblem; `*out` is written
// only when the answer is kNone. `valid_uri` is the registration rule.
PolicyProblem NormalizePolicy(const ClientPolicy& policy, std::string_view registered_redirect_uri,
                              bool (*valid_uri)(std::string_view), ClientPolicy* out);

// Whether a client with `policy` may use `grant_type` (a grant_type value;
// "authorization_code" also for the authorization endpoint). Never
// client_credentials for a public client, whatever the list says.
bool GrantAllowed(const ClientPolicy& policy, std::string_view grant_type);

// How a token, introspection or revocation request authenticated its client.
enum class AuthMethod {
  kNone,    // client_id only (token_endpoint_auth_method "none")
  kSecret,  // client_secret_basic or client_secret_post
};
// Whether a client with `policy` may authenticate by `method`: a public
// client only by kNone, a confidential one only by kSecret.
bool AuthMethodAllowed(const ClientPolicy& policy, AuthMethod method);

// Whether `caller` (authenticated, with `caller_policy`) may see an active
// token issued to `token_client_id`: its own always, another client's only
// with the resource-server role.
bool IntrospectionAllowed(std::string_view caller, const ClientPolicy& caller_policy,
                          std::string_view token_client_id);

// The redirect URI an authorization request goes back to, among the
// registered one and the policy's extra ones: a given URI must equal one of
// them byte for byte (an empty one counts as not given); without one, the
// only registered URI, and none when the client has several (RFC 6749
// §3.1.2.3). Absent when there is no match; nothing matches an empty
// registered URI.
std::optional<std::string> ChooseRedirectUri(const std::optional<std::string>& requested,
                                             std::string_view registered,
                                             const std::vector<std::string>& extra);

// Whether the logout endpoint may send the browser to `uri`: byte for byte
// one of the policy's post-logout redirect URIs.
bool PostLogoutRedirectListed(const ClientPolicy& policy, std::string_view uri);

}  // namespace KOVAOAUTHSERVER
