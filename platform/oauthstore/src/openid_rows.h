// Steps on the OpenID tables shared with other store operations, each run
// inside the caller's transaction. Internal to libkovaoauthserver.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db.h"

namespace KOVAOAUTHSERVER::store {

// AccountSubject's step: the account's current `sub`, given or renewed.
Status EnsureAccount(Connection& c, std::string_view username, int64_t uid, int64_t now,
                     std::string* sub);

// Adds the words of `scope` to what `username` allowed `client_id`.
Status RememberConsent(Connection& c, std::string_view username, std::string_view client_id,
                       std::string_view scope, int64_t now);

// Forgets what `username` allowed `client_id` (the administrator revoked
// that account's tokens for the client); `*forgot` tells whether there was
// a consent.
Status ForgetConsent(Connection& c, std::string_view username, std::string_view client_id,
                     bool* forgot);

// Forgets every consent given to `client_id` (removed or disabled).
Status ForgetClientConsents(Connection& c, std::string_view client_id);

}  // namespace KOVAOAUTHSERVER::store
