// PLACEHOLDER: replaced when the handlers land.
#include "settings/settings.h"
#include "api_response.h"
void common_get(KOVA::APIRequest*, KOVA::APIResponse* r) { r->SetError(501, Json::Value("not built yet")); }
void common_set(KOVA::APIRequest*, KOVA::APIResponse* r) { r->SetError(501, Json::Value("not built yet")); }
bool fromFile(Json::Value&, const std::string&) { return false; }
bool toFile(const Json::Value&, const std::string&) { return false; }
