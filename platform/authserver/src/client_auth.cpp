/*
 * Works out which client a request comes from and whether it proved so. PresentedCredentials
 * decides from the header and form alone, using ParseBasic; AuthenticateRequest then puts the
 * result to the store. The order there matters: the throttle's answer comes first, then errors in
 * how the credentials were presented, then the outcome of the check. Failed authentications are
 * recorded before they are answered, and that recording can itself turn the answer into a 429.
 */
#include "client_auth.h"

#include "base/base64.h"
#include "base/http_fields.h"

namespace keywarden::authserver {

// `*out` is written only on kOk, so on the other results the caller's value stays as it was.
BasicParse ParseBasic(std::string_view authorization, BasicCredentials* out) {
  const base::Authorization header = base::SplitAuthorization(authorization);
  if (!header.Is("basic")) return BasicParse::kAbsent;
  const std::string_view encoded = header.credentials;
  std::string decoded;
  if (encoded.empty() || !base::Base64Decode(encoded, &decoded)) return BasicParse::kMalformed;
  // The split comes before unescaping, so an escaped colon in the id survives: "a%3Ab:s:t" gives
  // the id "a:b" and the secret "s:t". An empty secret passes here, an empty id does not.
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) return BasicParse::kMalformed;
  BasicCredentials credentials;
  if (!FormUnescape(std::string_view(decoded).substr(0, colon), &credentials.client_id) ||
      !FormUnescape(std::string_view(decoded).substr(colon + 1), &credentials.secret) ||
      credentials.client_id.empty()) {
    return BasicParse::kMalformed;
  }
  *out = std::move(credentials);
  return BasicParse::kOk;
}

std::variant<Presented, OAuthError> PresentedCredentials(const Form& form,
                                                         std::string_view authorization) {
  const std::string& body_id = Param(form, "client_id");
  // Presence counts, not content: an empty client_secret field is still a method of its own, and
  // beside Basic credentials it makes the request invalid.
  const bool body_secret = form.count("client_secret") > 0;
  BasicCredentials basic;
  switch (ParseBasic(authorization, &basic)) {
    case BasicParse::kMalformed:
      return InvalidClient("the Basic credentials cannot be decoded", true);
    case BasicParse::kOk:
      if (body_secret) {
        return InvalidRequest("the client authenticates with more than one method");
      }
      // Repeating the same client_id in the body beside Basic is accepted; only a different one is
      // an error.
      if (!body_id.empty() && body_id != basic.client_id) {
        return InvalidRequest("client_id differs from the Basic credentials");
      }
      return Presented{Presented::Method::kBasic, std::move(basic.client_id),
                       std::move(basic.secret)};
    case BasicParse::kAbsent:
      break;
  }
  if (body_secret) {
    if (body_id.empty()) return InvalidRequest("client_secret is given without client_id");
    return Presented{Presented::Method::kPost, body_id, Param(form, "client_secret")};
  }
  if (!body_id.empty()) return Presented{Presented::Method::kNone, body_id, ""};
  return InvalidClient("client authentication is required", false);
}

namespace {

OAuthError Throttled(int64_t wait) {
  OAuthError error{429, "invalid_client",
                   "too many failed client authentications from this address; retry later"};
  error.retry_after = wait;
  return error;
}

// The client_id a request names, for the error log: Basic's, else the body's.
std::string NamedClient(const Request& request, const Form& form) {
  BasicCredentials basic;
  if (ParseBasic(request.authorization, &basic) == BasicParse::kOk) return basic.client_id;
  return Param(form, "client_id");
}

}  // namespace

std::variant<KOVAOAUTHSERVER::ServerClient, OAuthError> AuthenticateRequest(
    const Request& request, const Form& form, PublicClients public_clients,
    IntrospectAlong* introspect) {
  std::variant<Presented, OAuthError> presented = PresentedCredentials(form, request.authorization);
  // This points into `presented` and is null when that holds an error. It is cleared for kNone as
  // well, so the joined read below happens only for a client that presents a secret.
  const Presented* with_secret = std::get_if<Presented>(&presented);
  if (with_secret != nullptr && with_secret->method == Presented::Method::kNone) {
    with_secret = nullptr;
  }
  int64_t wait = 0;
  KOVAOAUTHSERVER::ServerClient authenticated;
  KOVAOAUTHSERVER::ServerStatus s;
  const bool joined = introspect != nullptr && with_secret != nullptr;
  if (joined) {
    // The throttle, the client and the token in one read; the throttle's
    // refusal still comes first.
    s = KOVAOAUTHSERVER::AuthenticateAndIntrospect(
        request.peer, with_secret->client_id, with_secret->secret, introspect->token,
        introspect->hint, &wait, &authenticated, introspect->info);
    // A failed authentication is let through here, so that it meets the throttle check and the
    // recording below like one from the separate path.
    if (!s.ok() && s.code != KOVAOAUTHSERVER::kErrClientAuthFailed) {
      return ServerFailure(request, with_secret->client_id, s);
    }
  } else {
    s = KOVAOAUTHSERVER::ClientThrottle(request.peer, &wait);
    if (!s.ok()) return ServerFailure(request, NamedClient(request, form), s);
  }
  // Tested before the error in `presented` is looked at, so a throttled address gets 429 even for
  // a request that is malformed.
  if (wait > 0) return Throttled(wait);
  if (OAuthError* error = std::get_if<OAuthError>(&presented)) {
    // A malformed Basic header is a failed attempt like a wrong secret.
    if (error->status == 401 && error->basic_challenge) {
      // The client id is left empty because the header could not be decoded to one. Errors that do
      // not meet the condition above go back without being recorded.
      s = KOVAOAUTHSERVER::RecordClientFailure(request.peer, "", &wait);
      if (!s.ok()) return ServerFailure(request, "", s);
      if (wait > 0) return Throttled(wait);
    }
    return *error;
  }
  const Presented& client = std::get<Presented>(presented);
  if (!joined) {
    if (client.method != Presented::Method::kNone) {
      s = KOVAOAUTHSERVER::AuthenticateClient(client.client_id, client.secret, &authenticated);
    } else if (public_clients == PublicClients::kAccepted) {
      s = KOVAOAUTHSERVER::IdentifyPublicClient(client.client_id, &authenticated);
    } else {
      // No store call is made for a public client at an endpoint that refuses them; setting the
      // code sends it down the same path as a wrong secret, so it is recorded too.
      s.code = KOVAOAUTHSERVER::kErrClientAuthFailed;
    }
  }
  if (s.ok()) {
    // Set only when the joined read succeeded. For a public client it stays false, and the caller
    // must not take `*info` as filled.
    if (joined) introspect->looked_up = true;
    return authenticated;
  }
  // Any other code means the store failed, which must not count against the client's address.
  if (s.code != KOVAOAUTHSERVER::kErrClientAuthFailed) {
    return ServerFailure(request, client.client_id, s);
  }
  // The failure is answered as one only if its slot could be taken: parallel
  // failures from this address beyond the throttle's allowance are refused.
  s = KOVAOAUTHSERVER::RecordClientFailure(request.peer, client.client_id, &wait);
  if (!s.ok()) return ServerFailure(request, client.client_id, s);
  if (wait > 0) return Throttled(wait);
  return InvalidClient("client authentication failed",
                       client.method == Presented::Method::kBasic);
}

}  // namespace keywarden::authserver
