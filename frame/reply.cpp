#include "frame/reply.h"

#include <syslog.h>

#include <cstring>

#include "api_response.h"
#include "oauth_db.h"

namespace plugin_frame {

void ReplyError(KOVA::APIResponse* response, int code, const char* text) {
  response->SetError(code, Json::Value(text));
}

void ReplyBadParameter(KOVA::APIResponse* response) {
  ReplyError(response, kCodeBadParameter, kTextBadParameter);
}

void ReplyStoreError(KOVA::APIResponse* response, const KOVAOAUTHSERVER::OAUTHDBBasic& store) {
  response->SetError(store.GetErrCode(), Json::Value(store.GetErrMsg()));
}

void LogFault(const char* text, const char* file, int line) {
  if (const char* slash = strrchr(file, '/')) file = slash + 1;
  // The format is fixed; `text` is passed as an argument, never as a format.
  syslog(LOG_ERR, "%s:%d %s", file, line, text);
}

}  // namespace plugin_frame
