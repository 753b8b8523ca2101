// What every KEYWARDEN.Server handler shares: reading typed parameters,
// naming a client, and the two error replies (114 "Bad Parameter", and a
// store failure as the store's code and message). The codes are the ones
// every plug-in of this host answers with (docs/api.md).
#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "oauthstore/server.h"

namespace KOVA {
class APIRequest;
class APIResponse;
}  // namespace KOVA

namespace keywarden::serverapi {

inline constexpr int kCodeBadParameter = 114;

// A parameter as the type a handler takes, or absent when the request does
// not carry it. `*wrong` is set (and left set) when it is present with
// another JSON type, which handlers refuse with 114 rather than ignore: an
// administrator who sends `public="yes"` must not have it read as "leave
// unchanged".
std::optional<std::string> StringParam(const KOVA::APIRequest& request, const char* name,
                                       bool* wrong);
std::optional<int64_t> IntParam(const KOVA::APIRequest& request, const char* name, bool* wrong);
std::optional<bool> BoolParam(const KOVA::APIRequest& request, const char* name, bool* wrong);
// An array whose members are all strings.
std::optional<std::vector<std::string>> StringListParam(const KOVA::APIRequest& request,
                                                        const char* name, bool* wrong);

// The client_id of the client the request names: `client_id` (a string)
// when given, otherwise `id` (an integer of 1 or more, the KOVA.OAUTH
// listing's id). Absent, with the reply already set, when neither names a
// client (114 when neither is usable, the store's 1006 "no such client"
// when no client has it, the store's error when the lookup fails).
std::optional<std::string> NamedClient(const KOVA::APIRequest& request,
                                       KOVA::APIResponse* response);

void ReplyBadParameter(KOVA::APIResponse* response);
void ReplyStoreError(KOVA::APIResponse* response, const KOVAOAUTHSERVER::ServerStatus& status);

}  // namespace keywarden::serverapi
