// PLACEHOLDER: replaced when the handlers land.
#include "token/token.h"
#include "api_response.h"
void token_list(KOVA::APIRequest*, KOVA::APIResponse* r) { r->SetError(501, Json::Value("not built yet")); }
void token_revoke(KOVA::APIRequest*, KOVA::APIResponse* r) { r->SetError(501, Json::Value("not built yet")); }
void token_verify(KOVA::APIRequest*, KOVA::APIResponse* r) { r->SetError(501, Json::Value("not built yet")); }
