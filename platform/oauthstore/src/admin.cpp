/*
 * Answers a tool's or server's calls about the store with plain true or false and a message.
 * Database creation opens a connection just for its side effect, settings are checked by reading
 * them, and connection and request boundaries are handed on to the store. A PostgreSQL target
 * passes from ParsePostgresTarget, which refuses a password in it, to ChoosePostgres, which writes
 * the password file and then the JSON file naming the database.
 */
#include "oauthstore/admin.h"
#include "oauthstore/request.h"

#include <json/writer.h>
#include <libpq-fe.h>

#include <cstring>
#include <memory>

#include "base/file.h"
#include "db.h"
#include "support.h"
#include "keywarden/paths.h"
#include "oauth_db.h"

namespace KOVAOAUTHSERVER {

Json::Value DefaultSettings() {
  Json::Value settings(Json::objectValue);
  for (const StoreSettingKey& setting : kStoreSettingKeys) {
    if (setting.in_new_file) settings[setting.key] = setting.default_value;
  }
  settings["log_level"] = "info";  // the plug-in's own key
  return settings;
}

// The connection closes again on return; what stays is the database it opened. error may be null
// and is written on failure alone.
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

// A bare word is taken as a service name: "kova" becomes "service=kova", while "host=db
// dbname=kova" and URIs stay as given. *conninfo is written even when the answer is false, and
// error must not be null.
bool ParsePostgresTarget(const std::string& target, std::string* conninfo, std::string* error) {
  *conninfo = target;
  const bool uri = target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0;
  if (!uri && target.find('=') == std::string::npos) *conninfo = "service=" + target;
  char* parse_error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo->c_str(), &parse_error);
  if (options == nullptr) {
    *error = "not a PostgreSQL connection: ";
    *error += parse_error != nullptr ? parse_error : "out of memory";
    while (!error->empty() && error->back() == '\n') error->pop_back();
    PQfreemem(parse_error);
    return false;
  }
  bool has_password = false;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    // libpq lists the options it knows, with a null val for those not given, so the keyword alone
    // proves nothing. A password inside a URI lands in this same option.
    if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr) has_password = true;
  }
  PQconninfoFree(options);
  if (has_password) {
    *error =
        "the connection holds a password, which would show in the process list: give it on "
        "standard input with --password-stdin, or in libpq's password file";
    return false;
  }
  return true;
}

bool WritePostgresPassword(const std::string& password, std::string* error) {
  // libpq's form: host:port:database:user:password, ':' and '\\' escaped.
  std::string line = "*:*:*:*:";
  // A password of a:b\c is written as a\:b\\c; unescaped, libpq would end the field at the colon.
  for (char ch : password) {
    if (ch == ':' || ch == '\\') line += '\\';
    line += ch;
  }
  return keywarden::base::ReplaceFile(keywarden::kDatabasePassfilePath, line + "\n", error);
}

bool ChoosePostgres(const std::string& target, const std::string* password, std::string* error) {
  std::string conninfo;
  if (!ParsePostgresTarget(target, &conninfo, error)) return false;
  Json::Value choice(Json::objectValue);
  choice["engine"] = "postgresql";
  choice["conninfo"] = conninfo;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  const std::string text = Json::writeString(builder, choice) + "\n";
  // Repeating the same choice passes, which lets a new password be written for it. A different
  // choice is refused here, before the password file is touched.
  std::string current;
  if (keywarden::base::ReadFile(keywarden::kDatabaseConfigPath, &current) && current != text) {
    *error = std::string("the package root already names another database in ") +
             keywarden::kDatabaseConfigPath;
    return false;
  }
  // The password goes first, so a failure here leaves no new choice naming a database whose
  // password was not stored.
  if (password != nullptr && !WritePostgresPassword(*password, error)) return false;
  return keywarden::base::ReplaceFile(keywarden::kDatabaseConfigPath, text, error);
}

bool UsesPostgres() {
  store::DatabaseChoice choice;
  // A choice that can't be read counts as not PostgreSQL, and its error is dropped.
  return store::ReadDatabaseChoice(&choice).ok() && choice.engine == store::Engine::kPostgres;
}

bool CheckSettings(std::string* error) {
  store::StoreSettings settings;
  store::Status s = store::ReadSettings(&settings);
  if (!s.ok() && error != nullptr) *error = s.message;
  return s.ok();
}

void CloseThreadConnection() { store::CloseThread(); }

void BeginRequest() { store::BeginRequest(); }
void EndRequest() { store::EndRequest(); }

}  // namespace KOVAOAUTHSERVER
