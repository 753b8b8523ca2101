// The reliability tests' view of the real HTTP front: one `keywarden serve`
// for the test suite, a fresh admin key, requests built from (name, JSON
// text) pairs the way a client sends them.
#pragma once

#include <json/value.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "http_client.h"
#include "root_fixture.h"
#include "server.h"

namespace keywarden::testing {

using Params = std::vector<std::pair<std::string, std::string>>;  // name, JSON text
using FormFields = std::vector<std::pair<std::string, std::string>>;  // name, value

// `fields` as an application/x-www-form-urlencoded body or query, in order.
std::string EncodeForm(const FormFields& fields);
// `form` with the value of every field named `name` replaced by `value`.
FormFields WithField(FormFields form, const std::string& name, const std::string& value);

// "ANSWER xN" for each answer a hostile-input test counted, comma-separated
// in the map's order: the one summary line such a test prints.
std::string AnswerSummary(const std::map<std::string, int>& answers);

class HttpFrontTest : public RootTest {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static const std::string& Key();
  static e2e::Server& Front();
  // Starts the suite's server again with `workers` workers (0: the suite's
  // own number) and `args` on its command line, on new ports; false, with a
  // failure recorded, when it does not start.
  static bool RestartFront(int workers, const std::vector<std::string>& args = {});

  // POST with a form body: api, version 1, method, then every parameter with
  // its JSON text percent-encoded. `key` empty: no Authorization header.
  static e2e::HttpResponse PostForm(const std::string& api, const std::string& method,
                                    const Params& params, const std::string& key);
  static e2e::HttpResponse PostForm(const std::string& api, const std::string& method,
                                    const Params& params = {}) {
    return PostForm(api, method, params, Key());
  }
  // POST with an application/json body, sent as given.
  static e2e::HttpResponse PostJson(const std::string& body);

  // The reply envelope (null when the body is not strict JSON).
  static Json::Value Envelope(const e2e::HttpResponse& response);
  // A JSON string literal of `text`.
  static std::string Quote(const std::string& text);

  // The header line "Authorization: Basic ..." for an OAuth client, its id
  // and secret form-urlencoded before base64 (RFC 6749 section 2.3.1).
  static std::string BasicAuthorization(const std::string& client_id, const std::string& secret);
  // POST of an urlencoded `form` to an OAuth endpoint with those credentials.
  static e2e::HttpResponse PostOAuth(const std::string& path, const std::string& authorization,
                                     const std::string& form);

  // Fails the test, naming `where` when it is given, unless the suite's
  // server has exactly the workers `before` (in any order): no worker died
  // or was replaced since they were read.
  static void ExpectSameWorkers(std::vector<pid_t> before, const std::string& where = "");
};

}  // namespace keywarden::testing
