#include "authorize_request.h"

#include "oauthstore/scope.h"
#include "pkce.h"
#include "redirect_uri.h"

namespace keywarden::authserver {
namespace {

std::optional<std::string> Get(const Form& params, std::string_view name) {
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

AuthorizeCheck Page(std::string error, std::string description) {
  AuthorizeCheck check;
  check.verdict = AuthorizeVerdict::kErrorPage;
  check.error = std::move(error);
  check.description = std::move(description);
  return check;
}

AuthorizeCheck Redirect(const ClientEntry& client, AuthorizeRequest request, std::string error,
                        std::string description) {
  AuthorizeCheck check;
  check.client = client;
  check.verdict = AuthorizeVerdict::kErrorRedirect;
  check.error = std::move(error);
  check.description = std::move(description);
  check.request = std::move(request);
  return check;
}

}  // namespace

AuthorizeCheck CheckAuthorizeRequest(const Form& params, const ClientLookup& lookup) {
  for (const char* name : kAuthorizeParameters) {
    if (Get(params, name).value_or("").size() > kMaxParameterBytes) {
      return Page("invalid_request", std::string("The request's ") + name + " is too long.");
    }
  }
  const std::optional<std::string> client_id = Get(params, "client_id");
  if (!client_id) return Page("invalid_request", "The request names no application.");
  const std::optional<ClientEntry> client = lookup(*client_id);
  if (!client || !client->enabled) {
    return Page("unauthorized_client",
                "The application is not registered here, or it is disabled.");
  }
  const std::optional<std::string> given_redirect = Get(params, "redirect_uri");
  const std::optional<std::string> redirect_uri = KOVAOAUTHSERVER::ChooseRedirectUri(
      given_redirect, client->redirect_uri, client->policy.redirect_uris);
  if (!redirect_uri) {
    return Page("invalid_request",
                "The return address of the request is not the one registered for the application.");
  }

  AuthorizeRequest request;
  request.client_id = *client_id;
  request.redirect_uri = *redirect_uri;
  request.redirect_uri_given = given_redirect.has_value();
  request.state = Get(params, "state");

  if (!KOVAOAUTHSERVER::GrantAllowed(client->policy, KOVAOAUTHSERVER::kGrantAuthorizationCode)) {
    return Redirect(*client, std::move(request), "unauthorized_client",
                    "this application may not use the authorization code flow");
  }
  const std::optional<std::string> response_type = Get(params, "response_type");
  if (!response_type)
    return Redirect(*client, std::move(request), "invalid_request", "response_type is missing");
  if (*response_type != "code") {
    return Redirect(*client, std::move(request), "unsupported_response_type",
                    "only response_type code is supported");
  }
  const std::optional<std::string> challenge = Get(params, "code_challenge");
  if (!challenge) {
    return Redirect(*client, std::move(request), "invalid_request",
                    "code_challenge is required (PKCE, S256)");
  }
  if (Get(params, "code_challenge_method") != "S256") {
    return Redirect(*client, std::move(request), "invalid_request",
                    "code_challenge_method must be S256");
  }
  if (!PkceTextWellFormed(*challenge)) {
    return Redirect(*client, std::move(request), "invalid_request", "code_challenge is malformed");
  }
  std::optional<std::string> scope =
      KOVAOAUTHSERVER::ScopeWithin(Get(params, "scope").value_or(client->scope), client->scope);
  if (!scope) {
    return Redirect(*client, std::move(request), "invalid_scope",
                    "the scope is not within the application's scope");
  }
  request.scope = std::move(*scope);
  request.code_challenge = *challenge;
  AuthorizeCheck check;
  check.verdict = AuthorizeVerdict::kValid;
  check.request = std::move(request);
  check.client = *client;
  return check;
}

}  // namespace keywarden::authserver
