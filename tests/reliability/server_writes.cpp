/*
 * Builds a table of the server's writes and judges how each one ends under a fault. A row's steps
 * share state through the table object: prepare sets the client, and the token or code where one
 * is needed, then dumps the database; run makes one store call with them; check compares the
 * result with that dump or with expected row counts. So prepare has to come before run, and run
 * before check. Store statuses are turned into reply envelopes so that one judge serves every row.
 */
#include "tests/reliability/server_writes.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "oauthstore/clock.h"
#include "oauthstore/signin.h"
#include "tests/reliability/reliability_support.h"

namespace keywarden::testing {
namespace {

namespace kova = KOVAOAUTHSERVER;

// Reads over a connection of its own, so it sees only what the store has committed.
Json::Value Rows(const std::string& sql) {
  Json::Value rows;
  std::string error;
  EXPECT_TRUE(scratch::RawDb(scratch::RawDb::kReadOnly).Query(sql, &rows, &error)) << error;
  return rows;
}

}  // namespace

long long AddClient(const std::string& name) {
  const Result r = RootTest::CallClientAdd(name, "https://" + name + ".example/cb", "profile");
  EXPECT_TRUE(r.ok()) << r.reply.body;
  return r.data()["id"].asInt64();
}

std::string ClientIdOf(long long id) {
  const Json::Value rows =
      Rows("SELECT client_id FROM oauth_clientInfo WHERE id = " + std::to_string(id));
  return rows.empty() ? "" : rows[0]["client_id"].asString();
}

// The status must be 200 because a store failure travels inside the envelope; a reply that failed
// at the HTTP level does not count.
bool IsStoreError(const Result& r) {
  return !r.ok() && r.reply.http_status == 200 && KOVAOAUTHSERVER::IsStoreError(r.code()) &&
         r.detail().isString() && !r.detail().asString().empty();
}

// Fills the envelope only. IsStoreError also reads the HTTP status, which stays at the default of
// a new Result.
Result FromServer(const KOVAOAUTHSERVER::ServerStatus& status) {
  Result r;
  r.envelope["success"] = status.ok();
  if (!status.ok()) {
    r.envelope["error"]["code"] = status.code;
    r.envelope["error"]["detail"] = status.message;
  }
  return r;
}

void JudgeFaultedRun(const Request& request, const Result& r, const std::string& where) {
  if (r.ok()) {
    // The callback is null unless a row sets it, and no row of OAuthServerWrites does, so for
    // those a success that comes here fails the test.
    EXPECT_TRUE(request.lost_only_log_entry && request.lost_only_log_entry())
        << where << ": a fault was reported as success";
  } else {
    EXPECT_TRUE(IsStoreError(r)) << where << ": " << r.reply.body;
  }
  // The reply decides which state is demanded: an error must have changed nothing, a success must
  // have done the whole write.
  request.check(!r.ok(), where);
}

void ExpectStoreWritesAgain(const std::string& where) {
  Json::Value p(Json::objectValue);
  p["msg"] = "after the fault";
  const Result add = RootTest::Call("KOVA.OAUTH.Log", "add", p);
  EXPECT_TRUE(add.ok()) << where << ": " << add.reply.body;
  Json::Value list(Json::objectValue);
  list["substr"] = "after the fault";
  const Result r = RootTest::Call("KOVA.OAUTH.Log", "list", list);
  // At least one rather than exactly one, so that the check can be repeated on the same database.
  EXPECT_TRUE(r.ok() && r.data()["total"].asUInt() >= 1) << where << ": " << r.reply.body;
}

OAuthServerWrites::OAuthServerWrites() {
  const auto with_client = [this] {
    client_id_ = ClientIdOf(AddClient("app"));
    // Drops the token of an earlier prepare, which belonged to a client that may be gone.
    token_.clear();
  };
  // Leaves one token in the database and keeps either its refresh or its access value for the run
  // to present.
  const auto issued = [this, with_client](bool refresh_token) {
    with_client();
    kova::IssuedToken out;
    const kova::ServerStatus s = kova::IssueToken(
        kova::IssueRequest{client_id_, "bob", "profile", "client_credentials", "", "127.0.0.1",
                           true},
        &out);
    EXPECT_TRUE(s.ok()) << s.message;
    token_ = refresh_token ? out.refresh_token : out.access_token;
  };
  // Makes a row's check. The counts are table totals after a success, including what prepare left
  // there, not the number of rows the write added.
  const auto done_or_untouched = [this](int tokens, int logs) {
    return [this, tokens, logs](bool failed, const std::string& where) {
      if (failed) {
        // Comparing the whole dump also catches a stray log entry or a half-done purge, which row
        // counts could miss.
        EXPECT_EQ(DatabaseDump(), before_) << where;
      } else {
        EXPECT_EQ(Ids("oauth_token").size(), static_cast<size_t>(tokens)) << where;
        EXPECT_EQ(Ids("oauth_log").size(), static_cast<size_t>(logs)) << where;
      }
    };
  };
  // Must be the last step of a prepare: rows added after the dump would look like leftovers of a
  // failed write. The null value is enough, as the runs here ignore their parameters.
  const auto snapshot = [this] {
    before_ = DatabaseDump();
    return Json::Value();
  };
  // Built at each call, so it carries the current client_id_. The redirect URI is the one
  // AddClient registers for "app".
  const auto binding_for = [this] {
    return kova::GrantCodeBinding{client_id_, "alice", "profile", "https://app.example/cb",
                                  true, "challenge", "", "127.0.0.1"};
  };

  // The lambdas copy the local helpers, which end with the constructor, and reach the members
  // through this.
  rows_ = {
      // With a token of the client's that expired a moment ago, which the
      // issuance purges in its transaction (its digest kept for
      // verification): a failed issuance leaves it where it was.
      {"issuance",
       [=, this] {
         with_client();
         std::string error;
         EXPECT_TRUE(scratch::RawDb().Exec(
             "INSERT INTO oauth_token(username, client_id, scope, refresh_token, access_token, "
             "expired_time, flow_type, state, ip) VALUES ('old', '" + client_id_ +
                 "', 'profile', '', 'digest-of-an-expired-token', '" +
                 std::to_string(kova::Now() - 10) + "', 'client_credentials', '', '127.0.0.1')",
             &error))
             << error;
         return snapshot();
       },
       [this](const Json::Value&) {
         kova::IssuedToken out;
         return FromServer(kova::IssueToken(
             kova::IssueRequest{client_id_, "bob", "profile", "client_credentials", "",
                                "127.0.0.1", true},
             &out));
       },
       [=](bool failed, const std::string& where) {
         // One token in all: the expired one is purged and the new one added. Without the purge
         // there would be two.
         done_or_untouched(1, 0)(failed, where);
         if (!failed) {
           EXPECT_EQ(Rows("SELECT digest FROM oauth_expired").size(), 1u) << where;
         }
       }},
      {"refresh",
       [=] { issued(true); return snapshot(); },
       [this](const Json::Value&) {
         // The new token goes to a local, so token_ still holds the prepared one when a failed run
         // is repeated on the same rows.
         kova::IssuedToken out;
         return FromServer(kova::RefreshToken(client_id_, token_, "", &out));
       },
       [=](bool failed, const std::string& where) {
         // The total stays at one because the new token takes the old one's place, and the old
         // digest moves to oauth_replaced.
         done_or_untouched(1, 0)(failed, where);
         if (!failed) {
           EXPECT_EQ(Rows("SELECT digest FROM oauth_replaced").size(), 1u) << where;
         }
       }},
      {"code issue",
       [=] { with_client(); return snapshot(); },
       [this, binding_for](const Json::Value&) {
         return FromServer(kova::IssueGrantCode(binding_for(), &token_));
       },
       [=](bool failed, const std::string& where) {
         done_or_untouched(0, 1)(failed, where);
         if (!failed) {
           EXPECT_EQ(Ids("oauth_grantCode").size(), 1u) << where;
         }
       }},
      {"code redemption",
       [=, this] {
         with_client();
         const kova::ServerStatus s = kova::IssueGrantCode(binding_for(), &token_);
         EXPECT_TRUE(s.ok()) << s.message;
         return snapshot();
       },
       [this](const Json::Value&) {
         // The callback accepts any binding, so it never turns the redemption down before the
         // write.
         kova::IssuedToken out;
         return FromServer(kova::RedeemGrantCode(
             token_, client_id_, [](const kova::GrantCodeBinding&) { return true; }, "127.0.0.1",
             &out));
       },
       [=](bool failed, const std::string& where) {
         // The one log entry comes from issuing the code in prepare; the redemption adds a token
         // but no entry.
         done_or_untouched(1, 1)(failed, where);
         if (!failed) {
           EXPECT_EQ(Ids("oauth_grantCode").size(), 0u) << where;
         }
       }},
      {"revocation (client)",
       [=] { issued(false); return snapshot(); },
       [this](const Json::Value&) {
         // The flag is not examined; the check sees the revocation as no token left and one log
         // entry.
         bool revoked = false;
         return FromServer(kova::RevokeToken(client_id_, token_, "", &revoked));
       },
       done_or_untouched(0, 1)},
      {"sign-in session",
       [=] { with_client(); return snapshot(); },
       [this](const Json::Value&) {
         kova::SignInSession session;
         return FromServer(kova::StartSignInSession(
             kova::SessionStart{
                 .username = "alice", .address = "127.0.0.1", .uid = -1, .replacing = ""},
             &token_, &session));
       },
       [=](bool failed, const std::string& where) {
         done_or_untouched(0, 1)(failed, where);
         if (!failed) {
           EXPECT_EQ(Rows("SELECT digest FROM oauth_session").size(), 1u) << where;
         }
       }},
      {"sign-in reservation",
       [=] { with_client(); return snapshot(); },
       [](const Json::Value&) {
         kova::SignInReservation reservation;
         return FromServer(kova::ReserveSignIn(
             kova::SignInAttempt{.username = "alice", .address = "127.0.0.1", .device = ""},
             &reservation));
       },
       [=](bool failed, const std::string& where) {
         done_or_untouched(0, 0)(failed, where);
         if (!failed) {
           // The number of subjects recorded for one attempt is left open; only their absence
           // fails.
           EXPECT_GE(Rows("SELECT subject FROM oauth_signin_failure").size(), 1u) << where;
         }
       }},
      {"client throttle",
       [=] { with_client(); return snapshot(); },
       [](const Json::Value&) {
         int64_t wait = 0;
         return FromServer(kova::RecordClientFailure("127.0.0.1", "guess", &wait));
       },
       [=](bool failed, const std::string& where) {
         done_or_untouched(0, 1)(failed, where);
         if (!failed) {
           EXPECT_EQ(Rows("SELECT address FROM oauth_client_failure").size(), 1u) << where;
         }
       }},
  };
}

}  // namespace keywarden::testing
