// The handlers of the KEYWARDEN.Server API family, one per row of its table
// (api_table.cpp).
#pragma once

#include <json/value.h>

#include "oauthstore/client_policy.h"

namespace KOVA {
class APIRequest;
class APIResponse;
}  // namespace KOVA

// KEYWARDEN.Server.Client: get, set, rotate_secret (client_api.cpp).
void server_client_get(KOVA::APIRequest* request, KOVA::APIResponse* response);
void server_client_set(KOVA::APIRequest* request, KOVA::APIResponse* response);
void server_client_rotate_secret(KOVA::APIRequest* request, KOVA::APIResponse* response);

namespace keywarden::serverapi {

// A policy as the replies show it: {public, grant_types, resource_server,
// redirect_uris, post_logout_redirect_uris}.
Json::Value PolicyJson(const KOVAOAUTHSERVER::ClientPolicy& policy);

}  // namespace keywarden::serverapi
