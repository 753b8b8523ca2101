// "KOVA.OAUTH.Log": the service's activity log.
#pragma once

namespace KOVA {
class APIRequest;
class APIResponse;
}  // namespace KOVA

// The four handlers share one signature, though log_del and log_export never read the request they
// are given.
void log_list(KOVA::APIRequest* request, KOVA::APIResponse* response);
void log_add(KOVA::APIRequest* request, KOVA::APIResponse* response);
void log_del(KOVA::APIRequest* request, KOVA::APIResponse* response);
void log_export(KOVA::APIRequest* request, KOVA::APIResponse* response);
