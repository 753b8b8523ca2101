// Checking a client's secret on what one statement read of it. Internal to
// libkovaoauthserver.
#pragma once

#include <string>
#include <string_view>

#include "client_policy_rows.h"
#include "db.h"
#include "oauthstore/client_policy.h"
#include "oauthstore/server.h"

namespace KOVAOAUTHSERVER::store {

// What checking a client's secret reads: the client's row, its previous
// secret and its policy.
struct ClientCheck {
  bool known = false;  // a client has this client_id
  std::string secret;
  bool enabled = false;
  std::string scope;
  std::string redirect_uri;
  PreviousSecret previous;  // empty when there is none
  ClientPolicy policy = DefaultClientPolicy();
};

// The columns of a ClientCheck, selected in this order as
//   c.client_id, c.client_secret, c.enable, c.scope, c.redirect_uri,
//   g.digest, g.expired_time,
//   p.client_id, p.public, p.grant_types, p.resource_server, p.redirect_uris,
//   p.post_logout_uris
// from the client's row c, its previous secret g and its policy p, each a
// LEFT JOIN on the client_id (NULL where there is none).
inline constexpr int kClientCheckColumns = 13;
ClientCheck ReadClientCheck(const Statement& row);

// AuthenticateClient's decision (oauthstore/server.h) on what `check` read
// of `client_id`: `*out` written only on success.
ServerStatus DecideSecret(std::string_view client_id, std::string_view secret, ClientCheck check,
                          ServerClient* out);

}  // namespace KOVAOAUTHSERVER::store
