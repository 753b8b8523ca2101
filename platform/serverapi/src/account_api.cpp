// "KEYWARDEN.Server.Session", ".Consent", ".Key" and ".Account": the
// sign-in sessions, remembered consents and signing keys of the OpenID
// provider, and one account's view with "end everything". The store and the
// key code decide; these handlers decode, call and render.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api_request.h"
#include "api_response.h"
#include "authserver/signing_keys.h"
#include "handlers.h"
#include "oauth_db.h"
#include "oauthstore/account_admin.h"
#include "oauthstore/openid.h"
#include "request.h"

namespace keywarden::serverapi {
namespace {

using KOVAOAUTHSERVER::ServerStatus;

// Answers the admin calls on sessions, consents, signing keys and whole accounts. A handler first
// decodes its parameters, then calls the store or key code, and builds JSON only once that call
// has succeeded. Each failure is answered on the spot and ends the handler, so a response is set
// once. The list handlers and the account view pass one ClientNames through the rendering helpers,
// so a client that appears in many rows is looked up a single time per request.
Json::Value Int(int64_t value) { return Json::Value(static_cast<Json::Int64>(value)); }

// Display names by client_id, read once per request (a missing client shows
// its client_id alone).
class ClientNames {
 public:
  // Returns a new object each time, so callers may add their own fields to it without touching the
  // cache. The name is cached even when the lookup fails or does not give exactly one row. It is
  // then the empty string, and the same client_id is not queried again during this request.
  Json::Value Client(const std::string& client_id) {
    auto it = names_.find(client_id);
    if (it == names_.end()) {
      KOVAOAUTHSERVER::OAUTHDBClientInfo clients("oauth_clientInfo");
      Json::Value rows;
      std::string name;
      if (clients.Get(client_id, &rows) && rows.size() == 1) name = rows[0]["display_name"].asString();
      it = names_.emplace(client_id, name).first;
    }
    Json::Value out(Json::objectValue);
    out["client_id"] = client_id;
    out["display_name"] = it->second;
    return out;
  }

 private:
  std::map<std::string, std::string> names_;
};

// `names` is taken by reference because rendering fills its cache; a copy would forget the lookups
// between one session and the next.
Json::Value SessionJson(const KOVAOAUTHSERVER::SessionView& view, ClientNames& names) {
  Json::Value out(Json::objectValue);
  out["id"] = view.session.id;
  out["username"] = view.session.username;
  out["address"] = view.session.address;
  out["started"] = Int(view.session.auth_time);
  out["last_used"] = Int(view.last_used);
  out["expired_time"] = Int(view.session.expired_time);
  // Set to an empty array before the loop, so that a session without clients shows [] and not
  // null.
  out["clients"] = Json::Value(Json::arrayValue);
  for (const std::string& client_id : view.clients) out["clients"].append(names.Client(client_id));
  return out;
}

Json::Value ConsentJson(const KOVAOAUTHSERVER::Consent& consent, ClientNames& names) {
  // Starts from the client's own object, so client_id and display_name sit beside the consent's
  // fields rather than in a nested object.
  Json::Value out = names.Client(consent.client_id);
  out["username"] = consent.username;
  out["scope"] = consent.scope;
  out["created"] = Int(consent.created);
  return out;
}

// The `username` parameter: a non-empty string, or absent when `optional`.
// False, with 114 answered, otherwise.
bool Username(const KOVA::APIRequest& request, KOVA::APIResponse* response, bool optional,
              std::string* out) {
  // `wrong` is tested even for an optional name, so a parameter that StringParam flags is refused
  // and not taken for an absent one.
  bool wrong = false;
  const std::optional<std::string> name = StringParam(request, "username", &wrong);
  if (wrong || (!optional && (!name || name->empty()))) {
    ReplyBadParameter(response);
    return false;
  }
  *out = name.value_or("");
  // An absent optional name becomes the empty string, which the list handlers pass to the store as
  // "every account".
  return true;
}

Json::Value Sessions(const std::vector<KOVAOAUTHSERVER::SessionView>& views, ClientNames& names) {
  Json::Value out(Json::arrayValue);
  for (const auto& view : views) out.append(SessionJson(view, names));
  return out;
}

// An empty `client_id` keeps every consent. The filter is applied here because ListConsents is
// asked by username alone. Consents that are filtered out cost no client name lookup.
Json::Value Consents(const std::vector<KOVAOAUTHSERVER::Consent>& consents, ClientNames& names,
                     const std::string& client_id) {
  Json::Value out(Json::arrayValue);
  for (const auto& consent : consents) {
    if (client_id.empty() || consent.client_id == client_id) out.append(ConsentJson(consent, names));
  }
  return out;
}

}  // namespace
}  // namespace keywarden::serverapi

using namespace keywarden::serverapi;

void server_session_list(KOVA::APIRequest* request, KOVA::APIResponse* response) {
  std::string username;
  // Username has already answered when it returns false, so the handler must leave without setting
  // a second response.
  if (!Username(*request, response, true, &username)) return;
  std::vector<KOVAOAUTHSERVER::SessionView> views;
  const ServerStatus s = KOVAOAUTHSERVER::ListSessions(username, &views);
  if (!s.ok()) return ReplyStoreError(response, s);
  ClientNames names;
  Json::Value data(Json::objectValue);
  data["session"] = Sessions(views, names);
  data["total"] = Int(static_cast<int64_t>(views.size()));
  response->SetSuccess(data);
}

void server_session_end(KOVA::APIRequest* request, KOVA::APIResponse* response) {
  bool wrong = false;
  const std::optional<std::string> id = StringParam(*request, "id", &wrong);
  // The id has no default: absent and empty are both refused before the store is called.
  if (!id || id->empty()) return ReplyBadParameter(response);
  bool ended = false;
  const ServerStatus s = KOVAOAUTHSERVER::EndSignInSessionById(*id, &ended);
  if (!s.ok()) return ReplyStoreError(response, s);
  Json::Value data(Json::objectValue);
  // A session that was not ended is reported as false in a successful response, not as an error,
  // so callers have to read this field.
  data["ended"] = ended;
  response->SetSuccess(data);
}

void server_session_end_account(KOVA::APIRequest* request, KOVA::APIResponse* response) {
  std::string username;
  // The name is required here, unlike in the list call. An empty one means every account there, so
  // it must not get as far as EndAccountSessions.
  if (!Username(*request, response, false, &username)) return;
  int64_t ended = 0;
  const ServerStatus s = KOVAOAUTHSERVER::EndAccountSessions(username, &ended);
  if (!s.ok()) return ReplyStoreError(response, s);
  Json::Value data(Json::objectValue);
  data["ended"] = Int(ended);
  response->SetSuccess(data);
}

void server_consent_list(KOVA::APIRequest* request, KOVA::APIResponse* response) {
  std::string username;
  if (!Username(*request, response, true, &username)) return;
  bool wrong = false;
  const std::string client_id = StringParam(*request, "client_id", &wrong).value_or("");
  // Checked before the store is read, because a flagged parameter that ended up as "" would pass
  // for "no filter" and list the consents of every client.
  if (wrong) return ReplyBadParameter(response);
  std::vector<KOVAOAUTHSERVER::Consent> consents;
  const ServerStatus s = KOVAOAUTHSERVER::ListConsents(username, &consents);
  if (!s.ok()) return ReplyStoreError(response, s);
  ClientNames names;
  Json::Value data(Json::objectValue);
  data["consent"] = Consents(consents, names, client_id);
  // Counted from the rendered array, not from `consents`, so the total agrees with the filter:
  // five consents of which two belong to the client give 2.
  data["total"] = Int(static_cast<int64_t>(data["consent"].size()));
  response->SetSuccess(data);
}

void server_consent_revoke(KOVA::APIRequest* request, KOVA::APIResponse* response) {
  std::string username;
  if (!Username(*request, response, false, &username)) return;
  bool wrong = false;
  const std::optional<std::string> client_id = StringParam(*request, "client_id", &wrong);
  // Both parts of the pair are required, so this call withdraws one client's consent and cannot be
  // widened by leaving client_id out.
  if (!client_id || client_id->empty()) return ReplyBadParameter(response);
  bool revoked = false;
  const ServerStatus s = KOVAOAUTHSERVER::RevokeConsent(username, *client_id, &revoked);
  if (!s.ok()) return ReplyStoreError(response, s);
  Json::Value data(Json::objectValue);
  data["revoked"] = revoked;
  response->SetSuccess(data);
}

void server_key_list(KOVA::APIRequest*, KOVA::APIResponse* response) {
  std::vector<KOVAOAUTHSERVER::SigningKey> keys;
  const ServerStatus s = KOVAOAUTHSERVER::PublishedSigningKeys(&keys);
  if (!s.ok()) return ReplyStoreError(response, s);
  Json::Value list(Json::arrayValue);
  for (const auto& key : keys) {
    Json::Value item(Json::objectValue);
    item["kid"] = key.kid;
    item["alg"] = key.alg;
    item["created"] = Int(key.created);
    // A `retired` time of 0 marks a key that still signs; any other value is the moment it
    // stopped.
    item["signing"] = key.retired == 0;
    item["retired"] = Int(key.retired);
    // A retired key stays published for kSigningKeyOverlap after its retirement, so a key retired
    // at 1000 shows 1000 + kSigningKeyOverlap. For a signing key no end is known yet and 0 is
    // shown, which readers must not take for a time.
    item["published_until"] =
        Int(key.retired == 0 ? 0 : key.retired + KOVAOAUTHSERVER::kSigningKeyOverlap);
    list.append(item);
  }
  Json::Value data(Json::objectValue);
  data["key"] = list;
  data["total"] = Int(static_cast<int64_t>(keys.size()));
  response->SetSuccess(data);
}

void server_key_rotate(KOVA::APIRequest*, KOVA::APIResponse* response) {
  std::string kid;
  std::string error;
  bool added = false;
  // The key code reports failure as plain text, so it is wrapped in a database status here to go
  // through the same error reply as the store's own failures.
  if (!keywarden::authserver::CreateSigningKey(true, &kid, &added, &error)) {
    return ReplyStoreError(response, {KOVAOAUTHSERVER::kErrDatabase, error});
  }
  Json::Value data(Json::objectValue);
  data["kid"] = kid;
  response->SetSuccess(data);
}

void server_account_get(KOVA::APIRequest* request, KOVA::APIResponse* response) {
  std::string username;
  if (!Username(*request, response, false, &username)) return;
  std::vector<KOVAOAUTHSERVER::AccountToken> tokens;
  std::vector<KOVAOAUTHSERVER::SessionView> sessions;
  std::vector<KOVAOAUTHSERVER::Consent> consents;
  // The three reads are chained on `s`: the first failure skips the rest and is the one answered,
  // so a caller never gets a partial view in which a missing list looks like an empty one.
  ServerStatus s = KOVAOAUTHSERVER::AccountTokens(username, &tokens);
  if (s.ok()) s = KOVAOAUTHSERVER::ListSessions(username, &sessions);
  if (s.ok()) s = KOVAOAUTHSERVER::ListConsents(username, &consents);
  if (!s.ok()) return ReplyStoreError(response, s);
  // One cache serves tokens, sessions and consents alike, so a client found in all three lists is
  // looked up once.
  ClientNames names;
  Json::Value data(Json::objectValue);
  data["username"] = username;
  data["tokens"] = Json::Value(Json::arrayValue);
  for (const auto& token : tokens) {
    Json::Value item = names.Client(token.client_id);
    item["id"] = Int(token.id);
    item["scope"] = token.scope;
    item["expired_time"] = Int(token.expired_time);
    item["ip"] = token.ip;
    item["flow_type"] = token.flow_type;
    data["tokens"].append(item);
  }
  data["sessions"] = Sessions(sessions, names);
  // The empty client_id turns the filter off, so the view holds the account's consents for all
  // clients.
  data["consents"] = Consents(consents, names, "");
  response->SetSuccess(data);
}

void server_account_end(KOVA::APIRequest* request, KOVA::APIResponse* response) {
  std::string username;
  // The name is required and checked first, since this call ends everything the account has and
  // must not run without one.
  if (!Username(*request, response, false, &username)) return;
  KOVAOAUTHSERVER::AccountEnded ended;
  const ServerStatus s = KOVAOAUTHSERVER::EndAccount(username, &ended);
  if (!s.ok()) return ReplyStoreError(response, s);
  Json::Value data(Json::objectValue);
  // All four counts come from the single EndAccount call, so they describe one operation and not
  // several that could fail separately.
  data["tokens"] = Int(ended.tokens);
  data["sessions"] = Int(ended.sessions);
  data["consents"] = Int(ended.consents);
  data["codes"] = Int(ended.codes);
  response->SetSuccess(data);
}
