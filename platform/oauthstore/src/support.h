// Small services of the store: the settings it reads, the random source as a
// store status, and row-to-record conversion. Internal to libkovaoauthserver.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"
#include "oauthstore/clock.h"
#include "oauthstore/openid.h"

namespace KOVAOAUTHSERVER::store {

// The store's settings: the settings file's as last read successfully (see
// oauth_db.h), read again only when the file changed (base::FileWatch), with
// the base library's settings-file reader, which the plug-in's Common
// handlers use too. One copy per process, safe across threads.
struct StoreSettings {
  int64_t token_expired = kDefaultTokenExpired;
  int64_t client_info_max = kDefaultClientInfoMax;
  int64_t token_max = kDefaultTokenMax;
  int64_t log_max = kDefaultLogMax;
  int64_t refresh_token_expired = kDefaultRefreshTokenExpired;
  int64_t grantcode_expired = kDefaultGrantCodeExpired;
  int64_t grantcode_max = kDefaultGrantCodeMax;
  int64_t token_client_share = kDefaultTokenClientShare;
  int64_t token_client_rate = kDefaultTokenClientRate;
  int64_t device_code_expired = kDefaultDeviceCodeExpired;
  int64_t device_code_max = kDefaultDeviceCodeMax;
  int64_t session_expired = kDefaultSessionExpired;  // at least kMinSessionExpired
  std::string mail_domain;                           // "" or a plain domain name
};
// The settings in force. kErrSettings, with the file's fault, while no
// settings were ever read successfully; `*out` is then left as it was.
Status ReadSettings(StoreSettings* out);

// Test seams. SettingsFaults(): refusals logged since the process began, and
// the last one's text. ForgetSettings(): as if no settings had been read yet
// (the next ReadSettings reads the file).
uint64_t SettingsFaults(std::string* last);
void ForgetSettings();

// `bytes` random bytes from the system's CSPRNG as lower-case hex;
// kErrRandom when the source fails.
Status RandomHex(size_t bytes, std::string* out);

// One result column of a record: its key and whether it reads as a JSON
// 64-bit integer (otherwise a string; NULL reads as "").
struct RecordColumn {
  const char* key;  // a string constant of this library
  bool integer;
};

// How the rows of one select become records: its result columns in order.
// The keys are referred to, not copied (Json::StaticString), so every key
// must be a constant of this library, which stays loaded for as long as its
// callers (and their records) are. Keys must be distinct. Read-only once
// built, so one shape may serve every thread.
class RecordShape {
 public:
  template <size_t N>
  explicit RecordShape(const RecordColumn (&columns)[N]) : RecordShape(columns, N) {}
  RecordShape(const RecordColumn* columns, size_t count);

  // The record of the row `row` stands on.
  Json::Value Make(const Statement& row) const;

 private:
  struct Member {
    int column;
    bool integer;
  };
  // Every key with a null value. A record starts as a copy of it, which
  // copies the key tree as it is instead of inserting key by key.
  Json::Value empty_;
  std::vector<Member> members_;  // in the key order of empty_'s members
};

// Steps `stmt` to its end, calling read(stmt) for every row.
template <typename Read>
Status EachRow(Statement& stmt, Read read) {
  bool row = false;
  Status s;
  while ((s = stmt.Step(&row)).ok() && row) read(stmt);
  return s;
}

// Prepares the select `sql` with `args` bound to ?1, ?2, ... on the calling
// thread's read connection (ReadConnection).
template <typename... Args>
Status PrepareRead(std::string_view sql, Statement* stmt, const Args&... args) {
  Connection* c = nullptr;
  Status s = ReadConnection(&c);
  if (s.ok()) s = c->Prepare(sql, stmt, args...);
  return s;
}

// Runs the select `sql` as PrepareRead does up to its first row, as
// QueryRow does: `*row` tells whether there is one, to be read from `*stmt`.
template <typename... Args>
Status ReadRow(std::string_view sql, Statement* stmt, bool* row, const Args&... args) {
  *row = false;
  Status s = PrepareRead(sql, stmt, args...);
  if (s.ok()) s = stmt->Step(row);
  return s;
}

// Runs the select `sql` as PrepareRead does and sets `*out` to make(row) of
// every row, in order. On failure `*out` is empty.
template <typename Item, typename MakeItem, typename... Args>
Status ReadList(std::string_view sql, MakeItem make, std::vector<Item>* out,
                const Args&... args) {
  out->clear();
  Statement stmt;
  Status s = PrepareRead(sql, &stmt, args...);
  std::vector<Item> items;
  if (s.ok()) s = EachRow(stmt, [&](const Statement& row) { items.push_back(make(row)); });
  if (s.ok()) *out = std::move(items);
  return s;
}

// Steps `stmt` to its end, appending make(stmt) for every row to `*out`
// (made an array when null). On failure `*out` is as it was at the call.
template <typename MakeRecord>
Status AppendRows(Statement& stmt, MakeRecord make, Json::Value* out) {
  if (out == nullptr) return Fail(kErrDatabase, "no output value given");
  if (!out->isArray() && !out->isNull()) return Fail(kErrDatabase, "output value is not a list");
  const bool was_null = out->isNull();
  const Json::ArrayIndex size = out->size();
  if (was_null) *out = Json::Value(Json::arrayValue);
  Status s = EachRow(stmt, [&](const Statement& row) { out->append(make(row)); });
  if (!s.ok()) {
    if (was_null) {
      *out = Json::Value();
    } else {
      out->resize(size);
    }
  }
  return s;
}

// Runs the select `sql` with `args` bound to ?1, ?2, ... on the calling
// thread's connection and appends the record `shape` makes of every row to
// `*out`, as AppendRows does.
template <typename... Args>
Status ReadRecords(std::string_view sql, const RecordShape& shape, Json::Value* out,
                   const Args&... args) {
  Statement stmt;
  Status s = PrepareRead(sql, &stmt, args...);
  if (!s.ok()) return s;
  return AppendRows(stmt, [&shape](const Statement& row) { return shape.Make(row); }, out);
}

// Adds a log entry with `msg` and the current time inside the caller's write
// transaction, then drops the oldest entries beyond `log_max`.
Status AppendLog(Connection& c, std::string_view msg, int64_t log_max);


}  // namespace KOVAOAUTHSERVER::store
