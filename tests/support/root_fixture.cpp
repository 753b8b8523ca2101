/*
 * Turns the scratch helpers and the plug-in host into fixture calls that report failures to
 * GoogleTest. Requests go through Call, which dispatches them and parses the reply. Sql and Query
 * each open a RawDb for that one call, so no connection or lock outlives it. The helpers that
 * return a value use non-fatal checks, since a fatal GoogleTest assertion needs a void function.
 */
#include "root_fixture.h"

#include <string>

#include "base/strict_json.h"
#include "keywarden/paths.h"
#include "oauthstore/admin.h"
#include "scratch_root.h"

namespace keywarden::testing {

void RootTest::Reset() {
  std::string error;
  ASSERT_TRUE(scratch::ResetRoot(&error)) << error;
}

Result RootTest::Call(const std::string& api, const std::string& method,
                      const Json::Value& params, int version) {
  Result result;
  std::string error;
  const webapi::PluginHost* host = scratch::Host(&error);
  // The Result returned here has a null envelope, so ok() is false and code() is 0 for a caller
  // that goes on.
  if (host == nullptr) {
    ADD_FAILURE() << error;
    return result;
  }
  result.reply = host->Dispatch(api, version, method, params);
  // A raw reply is not parsed, and its envelope stays null.
  if (!result.reply.raw) {
    EXPECT_TRUE(base::ParseStrictJson(result.reply.body, &result.envelope, &error))
        << "reply is not JSON: " << result.reply.body << ": " << error;
  }
  return result;
}

Result RootTest::CallClientAdd(const std::string& display_name, const std::string& redirect_uri,
                              const std::string& scope) {
  Json::Value p(Json::objectValue);
  p["display_name"] = display_name;
  p["redirect_uri"] = redirect_uri;
  p["scope"] = scope;
  return Call("KOVA.OAUTH.Client", "add", p);
}

void RootTest::Sql(const std::string& sql) {
  std::string error;
  ASSERT_TRUE(scratch::RawDb().Exec(sql, &error)) << error;
}

Json::Value RootTest::Query(const std::string& sql) {
  Json::Value rows;
  std::string error;
  EXPECT_TRUE(scratch::RawDb().Query(sql, &rows, &error)) << error;
  return rows;
}

std::vector<std::string> RootTest::LogMessages() {
  std::vector<std::string> messages;
  // The order by id is what makes the messages come oldest first.
  for (const Json::Value& row : Query("SELECT msg FROM oauth_log ORDER BY id")) {
    messages.push_back(row["msg"].asString());
  }
  return messages;
}

void RootTest::WriteSettings(const Json::Value& settings) {
  WriteSettingsText(scratch::SettingsText(settings));
}

void RootTest::WriteSettingsText(const std::string& text) {
  std::string error;
  ASSERT_TRUE(scratch::WriteFileText(kSettingsPath, text, &error)) << error;
}

Json::Value RootTest::ReadSettings() {
  Json::Value value;
  std::string error;
  EXPECT_TRUE(base::ReadStrictJsonFile(kSettingsPath, &value, &error)) << error;
  return value;
}

Json::Value RootTest::DefaultSettings() { return KOVAOAUTHSERVER::DefaultSettings(); }

}  // namespace keywarden::testing
