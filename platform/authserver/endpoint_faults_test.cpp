// Every OAuth endpoint with a store failure injected under it (a trigger that
// aborts a write, or a table gone for a read), through authserver::Handle on
// the real store: the client gets the RFC error and nothing else, and the
// error log gets the endpoint, the client_id and the store's code and
// message. Runs on SQLite and on PostgreSQL.
#include <gtest/gtest.h>
#include <json/value.h>

#include <functional>
#include <string>
#include <vector>

#include "authserver/authserver.h"
#include "base/strict_json.h"
#include "client_post.h"
#include "oauth_db.h"
#include "oauthstore/device.h"
#include "oauthstore/server.h"
#include "oauthstore/signin.h"
#include "pkce.h"
#include "platform/oauthstore/store_fixture.h"

namespace keywarden::authserver {
namespace {

using namespace KOVAOAUTHSERVER;

std::vector<std::string> g_log;
void Capture(std::string_view line) { g_log.emplace_back(line); }

constexpr char kVerifier[] = "verifier-verifier-verifier-verifier-verifier-0123";
constexpr char kRedirect[] = "https://app.example/cb";

class EndpointFaultsTest : public KOVAOAUTHSERVER::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    g_log.clear();
    previous_ = SetErrorLog(Capture);
    OAUTHDBClientInfo clients("oauth_clientInfo");
    ASSERT_TRUE(clients.Add(kRedirect, "read write", "App", app_)) << clients.GetErrMsg();
  }
  void TearDown() override {
    SetErrorLog(previous_);
    StoreTest::TearDown();
  }

 public:  // for the cases' arrange steps
  std::string id() const { return app_["client_id"].asString(); }
  std::string secret() const { return app_["client_secret"].asString(); }

  Request Post(const std::string& path, const std::string& form) const {
    return ClientPost(path, form, id(), secret());
  }

  // A GET of the authorization endpoint for this client, with `cookie`.
  Request AuthorizeGet(const std::string& cookie = "") const {
    Request r;
    r.method = "GET";
    r.path = "/oauth/authorize";
    r.peer = "127.0.0.1";
    r.cookie = cookie;
    r.query = "response_type=code&client_id=" + id() +
              "&scope=read&code_challenge_method=S256&code_challenge=" + S256Challenge(kVerifier);
    return r;
  }

  IssuedToken Issue() const {
    IssuedToken token;
    ServerStatus s =
        IssueToken(IssueRequest{id(), "alice", "read", "authorization_code", "", "", true}, &token);
    EXPECT_TRUE(s.ok()) << s.message;
    return token;
  }

  Json::Value app_;
  ErrorLogSink previous_ = nullptr;
};

const char kInsertFails[] =
    "CREATE TRIGGER injected BEFORE INSERT ON oauth_token BEGIN "
    "SELECT RAISE(ABORT, 'injected fault'); END";

TEST_F(EndpointFaultsTest, EachEndpointAnswersItsErrorAndLogsTheCause) {
  struct Case {
    const char* name;
    std::function<Request(EndpointFaultsTest&)> arrange;  // injects the fault, builds the request
    int status;
    const char* error;  // the RFC error; "" for an HTML page
    const char* cause;  // what the log line must quote of the store's message (lower case)
  } const kCases[] = {
      {"client_credentials issuance",
       [](EndpointFaultsTest& t) {
         Sql(kInsertFails);
         return t.Post("/oauth/token", "grant_type=client_credentials");
       },
       500, "server_error", "injected fault"},
      {"refresh rotation",
       [](EndpointFaultsTest& t) {
         const IssuedToken token = t.Issue();
         Sql("CREATE TRIGGER injected BEFORE UPDATE ON oauth_token BEGIN "
             "SELECT RAISE(ABORT, 'injected fault'); END");
         return t.Post("/oauth/token", "grant_type=refresh_token&refresh_token=" +
                                           token.refresh_token);
       },
       500, "server_error", "injected fault"},
      {"code redemption",
       [](EndpointFaultsTest& t) {
         std::string code;
         const GrantCodeBinding binding{t.id(), "alice", "read", kRedirect, true,
                                        S256Challenge(kVerifier), "", "127.0.0.1"};
         ServerStatus s = IssueGrantCode(binding, &code);
         EXPECT_TRUE(s.ok()) << s.message;
         Sql(kInsertFails);
         return t.Post("/oauth/token", "grant_type=authorization_code&code=" + code +
                                           "&redirect_uri=https%3A%2F%2Fapp.example%2Fcb"
                                           "&code_verifier=" + kVerifier);
       },
       500, "server_error", "injected fault"},
      {"device authorization",
       [](EndpointFaultsTest& t) {
         Sql("CREATE TRIGGER injected BEFORE INSERT ON oauth_device_code BEGIN "
             "SELECT RAISE(ABORT, 'injected fault'); END");
         return t.Post("/oauth/device_authorization", "scope=read");
       },
       500, "server_error", "injected fault"},
      {"device code redemption",
       [](EndpointFaultsTest& t) {
         DeviceAuthorization device;
         ServerStatus s = StartDeviceAuthorization(t.id(), "read", &device);
         EXPECT_TRUE(s.ok()) << s.message;
         s = DecideDeviceCode(device.user_code, "alice", true, "127.0.0.1");
         EXPECT_TRUE(s.ok()) << s.message;
         Sql(kInsertFails);
         return t.Post("/oauth/token",
                       "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"
                       "&device_code=" + device.device_code);
       },
       500, "server_error", "injected fault"},
      {"client authentication's throttle",
       [](EndpointFaultsTest& t) {
         Sql("DROP TABLE oauth_client_failure");
         return t.Post("/oauth/token", "grant_type=client_credentials");
       },
       500, "server_error", "oauth_client_failure"},
      {"introspection",
       [](EndpointFaultsTest& t) {
         const IssuedToken token = t.Issue();
         Sql("DROP TABLE oauth_token");
         return t.Post("/oauth/introspect", "token=" + token.access_token);
       },
       500, "server_error", "oauth_token"},
      {"revocation",
       [](EndpointFaultsTest& t) {
         const IssuedToken token = t.Issue();
         Sql("CREATE TRIGGER injected BEFORE DELETE ON oauth_token BEGIN "
             "SELECT RAISE(ABORT, 'injected fault'); END");
         return t.Post("/oauth/revoke", "token=" + token.access_token);
       },
       500, "server_error", "injected fault"},
      // A database error while looking the session up is the server's
      // failure, not "not signed in": no sign-in page asks for the password.
      {"authorization's session lookup",
       [](EndpointFaultsTest& t) {
         Sql("DROP TABLE oauth_session");
         return t.AuthorizeGet("keywarden_session=" + std::string(64, 'a'));
       },
       500, "", "oauth_session"},
      // ... and while looking the client up, not "unknown client".
      {"authorization's client lookup",
       [](EndpointFaultsTest& t) {
         Sql("DROP TABLE oauth_clientInfo");
         return t.AuthorizeGet();
       },
       500, "", "oauth_clientinfo"},
  };
  for (const Case& c : kCases) {
    if (&c != kCases) {  // each case on a fresh root
      TearDown();
      SetUp();
    }
    const Request request = c.arrange(*this);
    const Response reply = Handle(Options{"http://127.0.0.1:8080"}, request);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    if (*c.error != '\0') {
      Json::Value body;
      ASSERT_TRUE(base::ParseStrictJson(reply.body, &body, nullptr)) << c.name << ": " << reply.body;
      EXPECT_EQ(body["error"].asString(), c.error) << c.name;
      // The client learns nothing of the store's inside.
      EXPECT_EQ(reply.body.find(c.cause), std::string::npos) << c.name << ": " << reply.body;
    } else {
      EXPECT_EQ(reply.body.find("password"), std::string::npos) << c.name << ": " << reply.body;
    }
    ASSERT_EQ(g_log.size(), 1u) << c.name;
    const std::string& line = g_log[0];
    const std::string where = "oauth " + request.path + " client " + id() + ": store error " +
                              std::to_string(kErrDatabase) + ": ";
    EXPECT_EQ(line.rfind(where, 0), 0u) << c.name << ": " << line;
    // Table names in either engine's spelling.
    std::string lower = line;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(lower.find(c.cause), std::string::npos) << c.name << ": " << line;
  }
}

}  // namespace
}  // namespace keywarden::authserver
