// RP-initiated logout: the pure decisions of /oauth/logout.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>
#include <string_view>

#include "authorize_request.h"
#include "signing_keys.h"

namespace keywarden::authserver {

// The client an id_token_hint vouches for: the `aud` of an ID token that one
// of `keys` signed for `issuer` (its expiry may have passed: a hint only
// names who asks). Absent for anything else.
std::optional<std::string> HintedClient(std::string_view id_token_hint, const KeySet& keys,
                                        std::string_view issuer);

// Where a logout sends the browser: `requested` (post_logout_redirect_uri)
// with `state` added, when `client` is known and enabled and the URI is one
// of its registered post-logout URIs, or passes PostLogoutRedirectAllowed
// (the registration rule, and the same origin) against one of its
// registered redirect URIs; absent otherwise, and the signed-out page is
// shown. Pure.
std::optional<std::string> LogoutRedirect(const std::optional<ClientEntry>& client,
                                          std::string_view requested, std::string_view state);

}  // namespace keywarden::authserver
