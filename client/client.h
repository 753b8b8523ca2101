// "KOVA.OAUTH.Client": the registered OAuth client applications.
#pragma once

namespace KOVA {
// Declares the handlers of one API, which return nothing and report through the response; the
// request and response classes are only forward-declared here, so code using their members needs
// the full headers.
class APIRequest;
class APIResponse;
}  // namespace KOVA

void client_list(KOVA::APIRequest* request, KOVA::APIResponse* response);
void client_get(KOVA::APIRequest* request, KOVA::APIResponse* response);
void client_add(KOVA::APIRequest* request, KOVA::APIResponse* response);
void client_enable(KOVA::APIRequest* request, KOVA::APIResponse* response);
void client_disable(KOVA::APIRequest* request, KOVA::APIResponse* response);
void client_del(KOVA::APIRequest* request, KOVA::APIResponse* response);
