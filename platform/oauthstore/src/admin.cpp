#include "oauthstore/admin.h"
#include "oauthstore/request.h"

#include <memory>

#include "db.h"
#include "oauth_db.h"

namespace KOVAOAUTHSERVER {

Json::Value DefaultSettings() {
  Json::Value settings(Json::objectValue);
  settings["token_expired"] = kDefaultTokenExpired;
  settings["grantcode_expired"] = kDefaultGrantCodeExpired;
  settings["client_info_max"] = kDefaultClientInfoMax;
  settings["grantcode_max"] = kDefaultGrantCodeMax;
  settings["token_max"] = kDefaultTokenMax;
  settings["log_max"] = kDefaultLogMax;
  settings["log_level"] = "info";
  return settings;
}

bool CreateDatabase(const std::string& path, std::string* error) {
  std::unique_ptr<store::Connection> connection;
  store::Status s = store::Connection::Open(path, true, &connection);
  if (!s.ok() && error != nullptr) *error = s.message;
  return s.ok();
}

void CloseThreadConnection() { store::CloseThread(); }

void BeginRequest() { store::BeginRequest(); }
void EndRequest() { store::EndRequest(); }

}  // namespace KOVAOAUTHSERVER
