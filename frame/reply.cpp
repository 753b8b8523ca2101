#include "frame/reply.h"

#include <syslog.h>

#include <cstring>

#include "api_response.h"
#include "oauth_db.h"

namespace kova {

void ReplyError(KOVA::APIResponse* response, int code, const char* text) {
  response->SetError(code, Json::Value(text));
}

void ReplyBadParameter(KOVA::APIResponse* response) {
  ReplyError(response, kCodeBadParameter, kTextBadParameter);
}

void ReplyStoreError(KOVA::APIResponse* response, const KOVAOAUTHSERVER::OAUTHDBBasic& store) {
  response->SetError(store.GetErrCode(), Json::Value(store.GetErrMsg()));
}

void LogFault(const char* text, std::source_location where) {
  const char* file = where.file_name();
  if (const char* slash = strrchr(file, '/')) file = slash + 1;
  // The format is fixed; `text` is passed as an argument, never as a format.
  syslog(LOG_ERR, "%s:%d %s", file, static_cast<int>(where.line()), text);
}

}  // namespace kova
