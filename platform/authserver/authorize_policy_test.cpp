// The authorization request check with clients' policies: the redirect URI
// chosen among several, and the code flow refused to a client not allowed
// it.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "authorize_request.h"
#include "form.h"

namespace keywarden::authserver {
namespace {

constexpr char kChallenge[] = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

TEST(AuthorizePolicy, RedirectChoiceAndGrantCases) {
  // This client has two redirect URIs, the one in its entry and one added by its policy. The
  // machine client below has a single URI and a policy that allows only the client_credentials
  // grant.
  ClientEntry several{"several", true, "https://app.example/cb", "read", "Several"};
  several.policy.redirect_uris = {"http://127.0.0.1:9999/cb"};
  ClientEntry machine{"machine", true, "https://m.example/cb", "read", "Machine"};
  machine.policy.grant_types = {"client_credentials"};
  const std::map<std::string, ClientEntry> clients = {{"several", several}, {"machine", machine}};
  // An unknown id gives nullopt; a known one gives a copy, so the check cannot change the table of
  // clients.
  const ClientLookup lookup = [&](const std::string& id) -> std::optional<ClientEntry> {
    auto it = clients.find(id);
    if (it == clients.end()) return std::nullopt;
    return it->second;
  };
  // Every query ends with a complete code request, so a refusal can only come from the redirect
  // URI or the grant.
  const std::string pkce =
      "&response_type=code&code_challenge_method=S256&code_challenge=" + std::string(kChallenge);
  // A client with one URI may leave it out, but with two the choice is open and the answer is an
  // error page. URIs must match exactly: port 9998 is refused where 9999 is registered. The last
  // two cases fix the order of the checks, as an error is sent to a redirect URI only after that
  // URI was accepted.
  struct Case {
    const char* name;
    std::string query;
    AuthorizeVerdict verdict;
    const char* error;       // "" when valid
    const char* redirect;    // where the answer goes; "" for an error page
  } kCases[] = {
      {"the extra URI", "client_id=several&redirect_uri=http%3A%2F%2F127.0.0.1%3A9999%2Fcb" + pkce,
       AuthorizeVerdict::kValid, "", "http://127.0.0.1:9999/cb"},
      {"the registered URI", "client_id=several&redirect_uri=https%3A%2F%2Fapp.example%2Fcb" + pkce,
       AuthorizeVerdict::kValid, "", "https://app.example/cb"},
      {"several and none named", "client_id=several" + pkce, AuthorizeVerdict::kErrorPage,
       "invalid_request", ""},
      {"an unregistered URI", "client_id=several&redirect_uri=http%3A%2F%2F127.0.0.1%3A9998%2Fcb" + pkce,
       AuthorizeVerdict::kErrorPage, "invalid_request", ""},
      {"code flow not allowed: told through the redirect", "client_id=machine" + pkce,
       AuthorizeVerdict::kErrorRedirect, "unauthorized_client", "https://m.example/cb"},
      {"not allowed, with a bad redirect: the page, never the redirect",
       "client_id=machine&redirect_uri=https%3A%2F%2Fevil.example%2Fcb" + pkce,
       AuthorizeVerdict::kErrorPage, "invalid_request", ""},
  };
  for (const Case& c : kCases) {
    Form params;
    // DecodeForm returns an error or nothing, so having no value means that the query was decoded.
    ASSERT_FALSE(DecodeForm(c.query, &params).has_value()) << c.name;
    const AuthorizeCheck check = CheckAuthorizeRequest(params, lookup);
    EXPECT_EQ(check.verdict, c.verdict) << c.name << ": " << check.description;
    EXPECT_EQ(check.error, c.error) << c.name;
    // For an error page only the verdict and the error are compared, not the redirect URI left in
    // the request.
    if (*c.redirect != '\0') {
      EXPECT_EQ(check.request.redirect_uri, c.redirect) << c.name;
    }
  }
}

}  // namespace
}  // namespace keywarden::authserver
