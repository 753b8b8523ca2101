#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <json/writer.h>

#include "keywarden/paths.h"
#include "oauth_db.h"
#include "oauthstore/admin.h"
#include "webapi/host.h"

namespace keywarden::fuzz {

void Require(bool condition, std::string_view what, std::string_view detail) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(std::min<size_t>(detail.size(), 4000)),
                 detail.data());
  }
  std::abort();
}

void WriteFileBytes(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Require(fd >= 0 && ::fchmod(fd, 0600) == 0, "open for writing", path);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    Require(n > 0, "write", path);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::string ReadFileBytes(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[8192];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

void ResetRoot() {
  KOVAOAUTHSERVER::CloseThreadConnection();
  ::mkdir(keywarden::kTargetDir, 0700);
  ::mkdir(keywarden::kEtcDir, 0700);
  const std::string db = keywarden::kDatabasePath;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((db + suffix).c_str());

  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  WriteFileBytes(keywarden::kSettingsPath,
                 Json::writeString(builder, KOVAOAUTHSERVER::DefaultSettings()) + "\n");
  std::string error;
  Require(KOVAOAUTHSERVER::CreateDatabase(db, &error), "create database", error);

  KOVAOAUTHSERVER::OAUTHDBClientInfo clients("oauth_clientInfo");
  KOVAOAUTHSERVER::OAUTHDBToken tokens("oauth_token");
  KOVAOAUTHSERVER::OAUTHDBLog log("oauth_log");
  std::string client_ids[3];
  for (int i = 0; i < 3; ++i) {
    Json::Value record;
    Require(clients.Add("https://app" + std::to_string(i) + ".example/cb", "profile",
                        "App " + std::to_string(i), record),
            "seed client", clients.GetErrMsg());
    client_ids[i] = record["client_id"].asString();
  }
  for (int i = 0; i < 5; ++i) {
    Json::Value issued;
    Require(tokens.Issue(client_ids[i % 3], "user" + std::to_string(i), "profile", "code", "",
                         "127.0.0.1", issued),
            "seed token", tokens.GetErrMsg());
  }
  for (const char* msg : {"started", "100% <done> & \"quoted\"", "a_b\\c"}) {
    Require(log.Add(msg), "seed log", log.GetErrMsg());
  }
}

const webapi::PluginHost& LoadHost() {
  static webapi::PluginHost host;
  std::string error;
  Require(host.Load(webapi::DefaultPluginDirs(), &error), "load plug-in", error);
  return host;
}

bool DatabaseIntact(std::string* report) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(keywarden::kDatabasePath, &raw, SQLITE_OPEN_READONLY, nullptr);
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  if (rc != SQLITE_OK) {
    *report = "cannot open";
    return false;
  }
  sqlite3_busy_timeout(raw, 10000);
  sqlite3_stmt* stmt_raw = nullptr;
  if (sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &stmt_raw, nullptr) != SQLITE_OK) {
    *report = sqlite3_errmsg(raw);
    return false;
  }
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(stmt_raw, sqlite3_finalize);
  report->clear();
  while (sqlite3_step(stmt_raw) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt_raw, 0);
    if (!report->empty()) report->append("; ");
    report->append(text ? reinterpret_cast<const char*>(text) : "(null)");
  }
  return *report == "ok";
}

bool SettingsReadable(Json::Value* settings) {
  std::string error;
  return webapi::ParseStrictJson(ReadFileBytes(keywarden::kSettingsPath), settings, &error) &&
         settings->isObject();
}

void RequireEnvelope(const std::string& body, bool success) {
  Json::Value envelope;
  std::string error;
  Require(webapi::ParseStrictJson(body, &envelope, &error), "envelope is strict JSON", body);
  Require(envelope.isObject() && envelope.size() == 2 && envelope["success"].isBool(),
          "envelope has success and one more member", body);
  Require(envelope["success"].asBool() == success, "envelope success matches reply", body);
  if (success) {
    Require(envelope.isMember("data"), "success envelope has data", body);
    return;
  }
  const Json::Value& err = envelope["error"];
  Require(err.isObject() && err.size() == 2 && err["code"].isInt() && err["detail"].isString(),
          "error envelope has an integer code and a string detail", body);
}

}  // namespace keywarden::fuzz
