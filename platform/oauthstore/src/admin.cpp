#include "oauthstore/admin.h"

#include <memory>

#include "db.h"
#include "oauth_db.h"

namespace KOVAOAUTHSERVER {

Json::Value DefaultSettings() {
  Json::Value settings(Json::objectValue);
  settings["token_expired"] = kDefaultTokenExpired;
  settings["grantcode_expired"] = 600;
  settings["client_info_max"] = kDefaultClientInfoMax;
  settings["grantcode_max"] = 10000;
  settings["token_max"] = kDefaultTokenMax;
  settings["log_max"] = kDefaultLogMax;
  settings["log_level"] = "info";
  return settings;
}

bool CreateDatabase(const std::string& path, std::string* error) {
  std::unique_ptr<store::Connection> connection;
  store::Status s = store::OpenSqlite(path, true, &connection);
  if (!s.ok() && error != nullptr) *error = s.message;
  return s.ok();
}

bool CreateChosenDatabase(std::string* error) {
  store::DatabaseChoice choice;
  store::Status s = store::ReadDatabaseChoice(&choice);
  std::unique_ptr<store::Connection> connection;
  if (s.ok()) s = store::OpenChoice(choice, true, &connection);
  if (!s.ok() && error != nullptr) *error = s.message;
  return s.ok();
}

bool UsesPostgres() {
  store::DatabaseChoice choice;
  return store::ReadDatabaseChoice(&choice).ok() && choice.engine == store::Engine::kPostgres;
}

void CloseThreadConnection() { store::CloseThread(); }

}  // namespace KOVAOAUTHSERVER
