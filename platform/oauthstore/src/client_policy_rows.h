// Reading a client's policy and previous secret inside the store's own
// transactions. Internal to libkovaoauthserver.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db.h"
#include "oauthstore/client_policy.h"

namespace KOVAOAUTHSERVER::store {

// The stored policy of `client_id`, or DefaultClientPolicy() when it has
// none (whether or not the client exists).
Status ReadClientPolicy(Connection& c, std::string_view client_id, ClientPolicy* out);

// The policy in the columns `first` .. `first` + 5 of `row`, selected as
//   p.client_id, p.public, p.grant_types, p.resource_server, p.redirect_uris,
//   p.post_logout_uris
// of oauth_client_policy p; DefaultClientPolicy() when p.client_id is NULL
// (a LEFT JOIN that found no policy row).
ClientPolicy PolicyFromColumns(const Statement& row, int first);

// The client's previous secret: its SHA-256 digest (hex) and the end of its
// grace; both empty/0 when there is none.
struct PreviousSecret {
  std::string digest;
  int64_t until = 0;
};
Status ReadPreviousSecret(Connection& c, std::string_view client_id, PreviousSecret* out);

// Removes the client's policy and previous secret, inside the caller's
// transaction (the client's removal).
Status DeleteClientObjects(Connection& c, std::string_view client_id);

}  // namespace KOVAOAUTHSERVER::store
