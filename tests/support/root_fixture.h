// Test fixture for everything that works on the compiled-in package root.
// Reset() (run by SetUp, and by a test between the cases of a table) puts the
// root into a known state: etc/ exists, the settings file holds the
// defaults, the database is as CreateDatabase makes it, with no rows in any
// table (the store's private ones included) and no trigger. Requests go
// through the real host (the plug-in loaded from the build tree once per
// process) and the real SQLite store.
//
// Tests using it must be registered with ROOT (a CTest RESOURCE_LOCK): they
// share one package root.
#pragma once

#include <gtest/gtest.h>
#include <json/value.h>

#include <string>
#include <vector>

#include "test_json.h"
#include "webapi/host.h"

namespace keywarden::testing {

// The parsed reply of one dispatched request.
struct Result {
  webapi::Reply reply;   // as the host produced it
  Json::Value envelope;  // reply.body parsed (null for a raw reply)
  bool ok() const { return envelope["success"].asBool(); }
  const Json::Value& data() const { return envelope["data"]; }
  int code() const { return envelope["error"]["code"].asInt(); }
  const Json::Value& detail() const { return envelope["error"]["detail"]; }
};

class RootTest : public ::testing::Test {
 public:
  // Dispatches one request through the host. `params` is a JSON object.
  // Static, so that code outside a fixture (tables of requests) calls the
  // same.
  static Result Call(const std::string& api, const std::string& method,
                     const Json::Value& params = Json::Value(Json::objectValue),
                     int version = 1);
  // KOVA.OAUTH.Client add of a client with these fields, through Call; the
  // caller checks the reply.
  static Result CallClientAdd(const std::string& display_name, const std::string& redirect_uri,
                              const std::string& scope);

 protected:
  void SetUp() override { Reset(); }

  // The known state above; fails the test when it cannot be made.
  void Reset();

  // Runs SQL on the database through a connection of the test's own.
  void Sql(const std::string& sql);
  // Rows of a query, as an array of objects keyed by column (integers as
  // JSON integers, text as strings, NULL as null).
  Json::Value Query(const std::string& sql);
  // The messages of the activity log (oauth_log), oldest row first.
  std::vector<std::string> LogMessages();

  // The settings file, written and read directly.
  void WriteSettings(const Json::Value& settings);
  void WriteSettingsText(const std::string& text);
  Json::Value ReadSettings();

  // The default settings that Reset writes.
  static Json::Value DefaultSettings();
};

}  // namespace keywarden::testing
