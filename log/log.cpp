// PLACEHOLDER: replaced when the handlers land.
#include "log/log.h"
#include "api_response.h"
void log_list(KOVA::APIRequest*, KOVA::APIResponse* r) { r->SetError(501, Json::Value("not built yet")); }
void log_add(KOVA::APIRequest*, KOVA::APIResponse* r) { r->SetError(501, Json::Value("not built yet")); }
void log_del(KOVA::APIRequest*, KOVA::APIResponse* r) { r->SetError(501, Json::Value("not built yet")); }
void log_export(KOVA::APIRequest*, KOVA::APIResponse* r) { r->SetError(501, Json::Value("not built yet")); }
