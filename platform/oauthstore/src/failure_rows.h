// The rows of the failure throttles (FailurePolicy, oauthstore/server.h):
// one FailureState per subject of the sign-in and the device-code entry
// (oauth_signin_failure), and per peer address of client authentication
// (oauth_client_failure). Each step runs inside the caller's transaction or
// read, on the caller's connection. Internal to libkovaoauthserver.
#pragma once

#include <string>
#include <string_view>

#include "db.h"
#include "oauthstore/server.h"

namespace KOVAOAUTHSERVER::store {

// The subject under which oauth_signin_failure counts the failures of one
// peer address: shared by the sign-in and the device-code entry, so that
// guessing at either page uses up one allowance.
std::string AddressSubject(std::string_view address);

enum class FailureTable {
  kSignIn,  // oauth_signin_failure, by subject ("pair ...", "address ...", ...)
  kClient,  // oauth_client_failure, by peer address
};

// The state recorded for `subject`; a state of no failure when none is.
// `*state` is that empty state when the read fails.
Status ReadFailure(Connection& c, FailureTable table, std::string_view subject,
                   FailureState* state);

// Records `state` for `subject`, replacing what was recorded.
Status WriteFailure(Connection& c, FailureTable table, std::string_view subject,
                    const FailureState& state);

}  // namespace KOVAOAUTHSERVER::store
