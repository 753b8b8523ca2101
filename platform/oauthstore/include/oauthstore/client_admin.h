// The administrator's side of the server's own client objects: each client's
// policy (oauthstore/client_policy.h) and the rotation of its secret. Used by
// the KEYWARDEN.Server plug-in; KOVA.OAUTH never calls it.
//
// Threads, transactions and errors as in oauthstore/server.h. Clients are
// named by client_id. Both objects live in store-private tables
// (oauth_client_policy, oauth_client_secret_grace) that go with the client:
// removing the client removes them in the same transaction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "oauthstore/client_policy.h"
#include "oauthstore/server.h"

namespace KOVAOAUTHSERVER {

// The longest grace period of a rotated secret: 30 days.
inline constexpr int64_t kMaxSecretGrace = 30 * 24 * 3600;

// The client's policy: the stored one, or DefaultClientPolicy() when none is
// stored. kErrNoSuchClient when no client has that client_id. Writes nothing.
ServerStatus GetClientPolicy(std::string_view client_id, ClientPolicy* out);

// Replaces the client's policy with `policy` made ready by NormalizePolicy
// (the URIs checked by the registration rule of OAUTHDBClientInfo::Add) and
// writes the activity-log entry
//   OAuth Client Policy Changed[client NAME (CLIENT_ID), TYPE, grants GRANTS, resource server yes|no, N redirect URIs, M post-logout redirect URIs]
// in one transaction. Making a client public also ends any grace of its
// previous secret. Refusals write nothing: kErrNoSuchClient, and for each
// PolicyProblem its code (kErrPolicyGrant, kErrPolicyPublicGrant,
// kErrPolicyPublicRole, kErrBadRedirectUri, kErrPolicyTooManyUris).
// On success `*stored` (when non-null) holds the policy as stored.
ServerStatus SetClientPolicy(std::string_view client_id, const ClientPolicy& policy,
                             ClientPolicy* stored);

// The outcome of a rotation.
struct SecretRotation {
  std::string client_secret;     // the new secret, kept in the client's row and shown once here
  int64_t previous_until = 0;    // the old secret is accepted while now < previous_until; 0: not at all
};

// Gives a confidential client a new 256-bit secret. The old one is then
// accepted for `grace` seconds (0 ends it at once) and never after; it is
// kept only as its SHA-256 digest. A grace still running from an earlier
// rotation ends here: at most one previous secret is accepted at a time.
// Writes the activity-log entry
//   OAuth Client Secret Rotated[client NAME (CLIENT_ID), previous secret accepted for GRACE s]
// and, for a grace of 0, "OAuth Client Previous Secret Ended[...]" as well
// (see EndSecretGrace), in one transaction. Refusals write nothing:
// kErrNoSuchClient, kErrPolicyBadGrace (grace below 0 or above
// kMaxSecretGrace), kErrPolicyPublicSecret (a public client has no secret to
// rotate), kErrRandom.
ServerStatus RotateClientSecret(std::string_view client_id, int64_t grace, SecretRotation* out);

// When the client's previous secret was accepted until (0: there is none,
// or its grace has passed). Writes nothing.
ServerStatus SecretGraceUntil(std::string_view client_id, int64_t* until);

// Ends every grace period that has passed: each such previous secret is
// forgotten with the activity-log entry
//   OAuth Client Previous Secret Ended[client NAME (CLIENT_ID)]
// in one transaction. Client authentication stops accepting a previous
// secret the moment its grace passes whether or not this has run; the
// authentication that first meets a passed grace runs it, and so do the
// administrator's client reads, so the entry appears at the latest then.
ServerStatus EndPassedSecretGraces();

}  // namespace KOVAOAUTHSERVER
