// PLACEHOLDER: replaced when the handlers land.
#include "client/client.h"
#include "api_response.h"
void client_list(KOVA::APIRequest*, KOVA::APIResponse* r) { r->SetError(501, Json::Value("not built yet")); }
void client_get(KOVA::APIRequest*, KOVA::APIResponse* r) { r->SetError(501, Json::Value("not built yet")); }
void client_add(KOVA::APIRequest*, KOVA::APIResponse* r) { r->SetError(501, Json::Value("not built yet")); }
void client_enable(KOVA::APIRequest*, KOVA::APIResponse* r) { r->SetError(501, Json::Value("not built yet")); }
void client_disable(KOVA::APIRequest*, KOVA::APIResponse* r) { r->SetError(501, Json::Value("not built yet")); }
void client_del(KOVA::APIRequest*, KOVA::APIResponse* r) { r->SetError(501, Json::Value("not built yet")); }
