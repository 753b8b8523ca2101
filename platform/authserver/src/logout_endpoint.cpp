// GET and POST /oauth/logout (end_session_endpoint): ends the browser's
// sign-in session and sends it back to the application, or shows that it is
// signed out. A logout that no valid id_token_hint vouches for is confirmed
// by the user first, through a form that carries the CSRF token of its
// cookie, so another site cannot sign the user out unseen. Tokens issued
// before stay valid: a logout ends the sign-in, not the applications'
// access (the administrator revokes that).
#include "logout.h"

#include <algorithm>

#include "oauthstore/client_admin.h"

#include "endpoints.h"
#include "browser.h"
#include "cookies.h"
#include "redirect_uri.h"
#include "form.h"
#include "jose.h"
#include "oauth_error.h"
#include "oauth_db.h"
#include "oauthstore/openid.h"
#include "oauthstore/signin.h"

namespace keywarden::authserver {
namespace {

// The purpose of the sign-out confirmation form.
constexpr char kLogoutForm[] = "logout";

// The parameters the confirmation form carries along.
constexpr const char* kLogoutParameters[] = {"client_id", "post_logout_redirect_uri", "state"};

// The client the sign-out names, if any. Without it (none named, unknown, or
// the store failed) the sign-out still goes on, with no redirect: the cause
// of a store failure is logged.
std::optional<ClientEntry> FindClient(const Request& request, const std::string& client_id) {
  if (client_id.empty()) return std::nullopt;
  KOVAOAUTHSERVER::ServerStatus failure;
  std::optional<ClientEntry> client = LookupClient(client_id, &failure);
  if (!failure.ok()) LogServerFailure(request, client_id, failure);
  return client;
}

}  // namespace

std::optional<std::string> HintedClient(std::string_view id_token_hint, const KeySet& keys,
                                        std::string_view issuer) {
  const LoadedKey* key = keys.Find(JwsKid(id_token_hint));
  Json::Value header;
  Json::Value payload;
  if (key == nullptr || !VerifyJws(key->key.get(), id_token_hint, &header, &payload)) {
    return std::nullopt;
  }
  if (!payload["iss"].isString() || payload["iss"].asString() != issuer) return std::nullopt;
  const Json::Value& aud = payload["aud"];
  if (aud.isString() && !aud.asString().empty()) return aud.asString();
  return std::nullopt;
}

std::optional<std::string> LogoutRedirect(const std::optional<ClientEntry>& client,
                                          std::string_view requested, std::string_view state) {
  if (!client || !client->enabled || requested.empty()) return std::nullopt;
  const auto& policy = client->policy;
  bool allowed = std::find(policy.post_logout_redirect_uris.begin(),
                           policy.post_logout_redirect_uris.end(),
                           requested) != policy.post_logout_redirect_uris.end() ||
                 KOVAOAUTHSERVER::PostLogoutRedirectAllowed(requested, client->redirect_uri);
  for (const std::string& registered : policy.redirect_uris) {
    allowed = allowed || KOVAOAUTHSERVER::PostLogoutRedirectAllowed(requested, registered);
  }
  if (!allowed) return std::nullopt;
  return WithQuery(requested, {{"state", std::string(state)}});
}

Response LogoutEndpoint(const Options& options, const Request& request) {
  BrowserExchange x(options, request);
  Form params;
  if (std::optional<Response> ended = DecodePageRequest(x, &params)) return *ended;
  const bool post = request.method == "POST";
  std::string client_id = Param(params, "client_id");
  const std::string& hint = Param(params, "id_token_hint");
  std::optional<std::string> hinted;
  if (!hint.empty()) hinted = HintedClient(hint, *CurrentKeys(), options.issuer);
  if (hinted && !client_id.empty() && *hinted != client_id) {
    return x.Error(400, "Invalid request",
                   "The sign-out request names one application and its ID token another.");
  }
  if (hinted) client_id = *hinted;
  const std::optional<ClientEntry> client = FindClient(request, client_id);
  const bool form_ok =
      post && Param(params, "action") == "logout" && x.FormFromOurPage(params, kLogoutForm);
  if (post && Param(params, "action") == "logout" && !form_ok && !hinted) {
    return FormExpired(x, "sign-out page");
  }
  if (!hinted && !form_ok) {
    if (!x.EnsureCsrf()) {
      return x.Error(500, "Not available", "The server could not start a sign-out.");
    }
    std::vector<HiddenField> carried;
    for (const char* name : kLogoutParameters) {
      const std::string& value = name == std::string_view("client_id") ? client_id : Param(params, name);
      if (!value.empty()) carried.push_back(HiddenField{name, value});
    }
    const std::optional<std::string> target =
        LogoutRedirect(client, Param(params, "post_logout_redirect_uri"), "");
    return x.Page(200,
                  LogoutPage({.client_name = client ? client->display_name : "",
                              .csrf = x.FormValue(kLogoutForm),
                              .request = std::move(carried)}),
                  target ? CspSource(*target) : "");
  }
  bool ended = false;
  KOVAOAUTHSERVER::ServerStatus s = KOVAOAUTHSERVER::EndSignInSession(
      x.Cookie(kSessionCookie), client ? client->client_id : "", request.peer,
      &ended);
  if (!s.ok()) return x.Error(500, "Not available", "The server could not end the sign-in.");
  x.ClearSession();
  const std::optional<std::string> target = LogoutRedirect(
      client, Param(params, "post_logout_redirect_uri"), Param(params, "state"));
  if (target) return x.Redirect(*target);
  return x.Page(200, SignedOutPage());
}

}  // namespace keywarden::authserver
