// The OAuth server's writes as one table, run under injected faults on both
// engines: SQLite's through the fault-injecting VFS (store_faults_test.cpp),
// PostgreSQL's through triggers that make each write statement fail in turn
// (postgres_write_faults_test.cpp). A row prepares the database, makes the
// write, and judges the database after it; the judging is the same whatever
// made the write fail.
#pragma once

#include <json/value.h>

#include <functional>
#include <string>
#include <vector>

#include "oauthstore/server.h"
#include "root_fixture.h"

namespace keywarden::testing {

// A client added through the plug-in (display name `name`, redirect URI
// https://NAME.example/cb, scope "profile"): its row id.
long long AddClient(const std::string& name);
// The client_id of the client whose row id is `id` ("" when there is none).
std::string ClientIdOf(long long id);

// A failed store call as the fault loops expect it: a reply envelope with a
// store error code and a non-empty detail, never a success.
bool IsStoreError(const Result& r);

// A server-side store call's status as the reply the fault loops judge.
Result FromServer(const KOVAOAUTHSERVER::ServerStatus& status);

// One mutating request: `prepare` fills the database and returns the
// request's parameters; `run` dispatches (or calls the store) and returns the
// reply; `check` judges the database after a failed (`failed`) or successful
// run.
struct Request {
  const char* name;
  std::function<Json::Value()> prepare;
  std::function<Result(const Json::Value&)> run;
  std::function<void(bool failed, const std::string& where)> check;
  // Set where losing an activity-log entry does not fail the request: says
  // whether a run that met a fault and still succeeded lost only that entry.
  std::function<bool()> lost_only_log_entry = nullptr;
};

// Judges a run that met at least one injected fault and that is not
// expected to have been retried past it: the reply is the store error (or,
// where the row allows it, a success that lost only its log entry) and the
// database is as `check` wants it after a failure (or a success).
void JudgeFaultedRun(const Request& request, const Result& r, const std::string& where);

// After a fault has been lifted: a write and a read through the host work,
// so the store's connection was left usable.
void ExpectStoreWritesAgain(const std::string& where);

// The OAuth server's writes: issuance, refresh, code issue and redemption,
// revocation by the client, sign-in sessions and both throttles. A failed
// write leaves the database exactly as it was (the activity-log entry
// included: each writes it in the write's own transaction or not at all); a
// successful one did all of it. The rows refer to this object's state, so
// it stays where it was made.
class OAuthServerWrites {
 public:
  static constexpr size_t kCount = 8;

  OAuthServerWrites();
  OAuthServerWrites(const OAuthServerWrites&) = delete;
  OAuthServerWrites& operator=(const OAuthServerWrites&) = delete;

  const std::vector<Request>& rows() const { return rows_; }

 private:
  std::string before_;     // the database dump a failed write must leave
  std::string client_id_;  // the client the write acts for
  std::string token_;      // the refresh or access token, or the code, the write takes
  std::vector<Request> rows_;
};

}  // namespace keywarden::testing
