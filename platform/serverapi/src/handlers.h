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

// KEYWARDEN.Server.Session: list, end, end_account; .Consent: list, revoke;
// .Key: list, rotate; .Account: get, end (account_api.cpp).
void server_session_list(KOVA::APIRequest* request, KOVA::APIResponse* response);
void server_session_end(KOVA::APIRequest* request, KOVA::APIResponse* response);
void server_session_end_account(KOVA::APIRequest* request, KOVA::APIResponse* response);
void server_consent_list(KOVA::APIRequest* request, KOVA::APIResponse* response);
void server_consent_revoke(KOVA::APIRequest* request, KOVA::APIResponse* response);
void server_key_list(KOVA::APIRequest* request, KOVA::APIResponse* response);
void server_key_rotate(KOVA::APIRequest* request, KOVA::APIResponse* response);
void server_account_get(KOVA::APIRequest* request, KOVA::APIResponse* response);
void server_account_end(KOVA::APIRequest* request, KOVA::APIResponse* response);

namespace keywarden::serverapi {

// A policy as the replies show it: {public, grant_types, resource_server,
// redirect_uris, post_logout_redirect_uris}.
Json::Value PolicyJson(const KOVAOAUTHSERVER::ClientPolicy& policy);

}  // namespace keywarden::serverapi
