// "KOVA.OAUTH.Token": the tokens the server issued.
#pragma once

namespace KOVA {
class APIRequest;
class APIResponse;
}  // namespace KOVA

void token_list(KOVA::APIRequest* request, KOVA::APIResponse* response);
void token_revoke(KOVA::APIRequest* request, KOVA::APIResponse* response);
void token_verify(KOVA::APIRequest* request, KOVA::APIResponse* response);
