// The exact redirect URI match of the authorization endpoint (RFC 6749
// §3.1.2.3, RFC 9700 §4.1.1): no normalisation of case, port, path or query.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keywarden::authserver {

// The redirect URI that an authorization request goes back to. `requested`
// is the request's redirect_uri, absent (or empty, which RFC 6749 §3.1 reads
// as absent) when not given; it must then equal `registered` byte for byte.
// An absent one means the registered one. Nothing matches a client that has
// no registered redirect URI. Absent when there is no match. The same rule
// as KOVAOAUTHSERVER::ChooseRedirectUri for a client with one redirect URI.
std::optional<std::string> ResolveRedirectUri(const std::optional<std::string>& requested,
                                              std::string_view registered);

// The host (with its port, when the URI gives one) of an absolute URI, as the
// consent page shows where the user will be sent; empty when `uri` has no
// "scheme://" part.
std::string RedirectHost(std::string_view uri);

// `uri` with `params` added to its query, form-urlencoded (RFC 6749 §3.1.2:
// a query the URI already has is kept). Empty values are left out.
std::string WithQuery(std::string_view uri,
                      const std::vector<std::pair<std::string, std::string>>& params);

// The origin of `uri` as a Content-Security-Policy source ("scheme://host"
// with the port, or "scheme:" for a URI without an authority); empty when it
// holds anything but letters, digits and ".-+:[]" (a source expression ends
// at a blank, ';' or ',').
std::string CspSource(std::string_view uri);

}  // namespace keywarden::authserver
