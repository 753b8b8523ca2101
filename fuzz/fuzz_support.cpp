/*
 * Sets up and checks the ground the fuzz targets run on. ResetRoot rebuilds the package root and
 * seeds it through the store classes, LoadHost hands out the plug-in host, and RequireEnvelope
 * judges a reply body. Setup and envelope failures go through Require and end the process, so
 * callers get no error to handle; SettingsReadable instead reports its result as a bool.
 */
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/strict_json.h"
#include "keywarden/paths.h"
#include "oauth_db.h"
#include "scratch_root.h"
#include "webapi/host.h"

namespace keywarden::fuzz {

void Require(bool condition, std::string_view what, std::string_view detail) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    // The views need not end in a NUL, so the precision bounds the read; it also caps the detail
    // at 4000 bytes.
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(std::min<size_t>(detail.size(), 4000)),
                 detail.data());
  }
  std::abort();
}

void WriteFileBytes(const std::string& path, std::string_view bytes) {
  std::string error;
  Require(scratch::WriteFileText(path, bytes, &error), "write", error);
}

void ResetRoot() {
  std::string error;
  Require(scratch::ResetRoot(&error), "reset the package root", error);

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
    // Clients are reused in turn: tokens 0 to 4 go to clients 0, 1, 2, 0, 1, so the third client
    // holds one token.
    Require(tokens.Issue(client_ids[i % 3], "user" + std::to_string(i), "profile", "code", "",
                         "127.0.0.1", issued),
            "seed token", tokens.GetErrMsg());
  }
  for (const char* msg : {"started", "100% <done> & \"quoted\"", "a_b\\c"}) {
    Require(log.Add(msg), "seed log", log.GetErrMsg());
  }
}

const webapi::PluginHost& LoadHost() {
  std::string error;
  const webapi::PluginHost* host = scratch::Host(&error);
  Require(host != nullptr, "load plug-in", error);
  return *host;
}

bool SettingsReadable(Json::Value* settings) {
  // Valid JSON that is not an object, such as [], also gives false.
  return base::ReadStrictJsonFile(keywarden::kSettingsPath, settings, nullptr) &&
         settings->isObject();
}

void RequireEnvelope(const std::string& body, bool success) {
  Json::Value envelope;
  std::string error;
  Require(keywarden::base::ParseStrictJson(body, &envelope, &error), "envelope is strict JSON", body);
  // The order matters: operator[] inserts a null member for a missing key, so the size is taken
  // first.
  Require(envelope.isObject() && envelope.size() == 2 && envelope["success"].isBool(),
          "envelope has success and one more member", body);
  Require(envelope["success"].asBool() == success, "envelope success matches reply", body);
  if (success) {
    // Tests presence, not value, because {"success":true,"data":null} is a valid reply.
    Require(envelope.isMember("data"), "success envelope has data", body);
    return;
  }
  // With no "error" member this yields null, which fails the isObject test below.
  const Json::Value& err = envelope["error"];
  Require(err.isObject() && err.size() == 2 && err["code"].isInt() && err["detail"].isString(),
          "error envelope has an integer code and a string detail", body);
}

}  // namespace keywarden::fuzz
