#include <gmock/gmock.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "oauth_db.h"
#include "oauth_schema.h"
#include "oauthstore/admin.h"
#include "oauthstore/request.h"
#include "platform/oauthstore/src/db.h"
#include "platform/oauthstore/src/schema.h"
#include "platform/oauthstore/store_fixture.h"

namespace KOVAOAUTHSERVER::testing {
namespace {

using DatabaseTest = StoreTest;
using keywarden::scratch::OnPostgres;


class SchemaTest : public StoreTest {
 protected:
  // How many objects named `name` the engine's catalog holds.
  static int64_t CatalogCount(std::string_view name) {
    std::string spelt(name);
    if (OnPostgres()) {
      for (char& ch : spelt) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    const std::vector<std::string> n = Column(
        OnPostgres() ? "SELECT (SELECT count(*) FROM pg_class c JOIN pg_namespace s ON s.oid = "
                       "c.relnamespace WHERE s.nspname = current_schema() AND c.relname = '" +
                           spelt + "') + (SELECT count(*) FROM pg_trigger t WHERE t.tgname = '" +
                           spelt + "')"
                     : "SELECT count(*) FROM sqlite_master WHERE name = '" + spelt + "'");
    return n.size() == 1 ? std::stoll(n[0]) : -1;
  }
};

// Every object of the one schema description is part of the completeness
// check: with any one of them missing, the next connection notices and
// creates it (and the meta rows), on either engine.
TEST_F(SchemaTest, OpeningRecreatesWhicheverObjectIsMissing) {
  for (const store::SchemaObject& object : store::kObjects) {
    CloseThreadConnection();
    const std::string name(object.name);
    // On PostgreSQL the fixture rewrites a plain "DROP TRIGGER name" as the
    // removal of one of the tests' own fault triggers, so the statement is
    // put together where its rewriting cannot see it.
    Sql(object.is_table() ? "DROP TABLE " + name
        : object.is_trigger()
            ? (OnPostgres() ? "DO $d$ BEGIN EXECUTE 'DROP ' || 'TRIGGER " + name +
                                  " ON oauth_token'; END $d$"
                            : "DROP TRIGGER " + name)
            : "DROP INDEX " + name);
    ASSERT_EQ(CatalogCount(object.name), 0) << object.name;
    OAUTHDBLog log("oauth_log");
    ASSERT_TRUE(log.Add("reopened")) << object.name << ": " << log.GetErrMsg();
    EXPECT_EQ(CatalogCount(object.name), 1) << object.name;
    for (const store::SchemaObject& table : store::kObjects) {
      if (!table.meta) continue;
      EXPECT_EQ(Column("SELECT count(*) FROM oauth_meta WHERE tab_name = '" +
                       std::string(table.name) + "'"),
                std::vector<std::string>{"1"})
          << object.name << " dropped, meta row of " << table.name;
    }
  }
}

// A complete schema is checked by reading only: a connection opens while
// another holds the write lock.
TEST_F(SchemaTest, OpeningACompleteSchemaTakesNoWriteLock) {
  CloseThreadConnection();
  store::SetBusyTimeoutMs(200);
  RawDb holder;
  std::string error;
  ASSERT_TRUE(holder.Exec(OnPostgres() ? "BEGIN; SELECT pg_advisory_xact_lock(7037405235069626996); "
                                         "LOCK TABLE oauth_meta IN EXCLUSIVE MODE"
                                       : "BEGIN IMMEDIATE",
                          &error))
      << error;
  OAUTHDBLog log("oauth_log");
  Json::Value rows(Json::arrayValue);
  const bool read = log.Get("", "", &rows);
  store::SetBusyTimeoutMs(5000);
  EXPECT_TRUE(read) << log.GetErrMsg();
  ASSERT_TRUE(holder.Exec("ROLLBACK", &error)) << error;
}

TEST_F(DatabaseTest, CreateAgainKeepsDataAndAddsNoMetaRow) {
  ASSERT_TRUE(OAUTHDBLog("oauth_log").Add("kept"));
  int64_t meta = Count("oauth_meta");
  std::string error;
  ASSERT_TRUE(CreateChosenDatabase(&error)) << error;
  EXPECT_EQ(Count("oauth_meta"), meta);
  EXPECT_EQ(Column("SELECT msg FROM oauth_log"), std::vector<std::string>{"kept"});
}

TEST_F(DatabaseTest, TablesDefaultIpAndRefuseDuplicates) {
  Sql("INSERT INTO oauth_token(username, client_id, scope, refresh_token, access_token, "
      "expired_time, flow_type, state) VALUES ('u', 'c', 's', 'r', 'a', '1', 'f', 'st')");
  EXPECT_EQ(Column("SELECT ip FROM oauth_token"), std::vector<std::string>{"None"});

  RawDb raw;
  const char* duplicates[] = {
      "INSERT INTO oauth_token(username, client_id, scope, refresh_token, access_token, "
      "expired_time, flow_type, state) VALUES ('u2', 'c', 's', 'r2', 'a', '1', 'f', 'st')",
      "INSERT INTO oauth_clientInfo(enable, client_id, client_secret, redirect_uri, scope, "
      "display_name) VALUES ('1', 'same', 's', 'r', 'sc', 'd');"
      "INSERT INTO oauth_clientInfo(enable, client_id, client_secret, redirect_uri, scope, "
      "display_name) VALUES ('1', 'same', 's2', 'r2', 'sc2', 'd2')",
  };
  for (const char* sql : duplicates) {
    std::string error;
    EXPECT_FALSE(raw.Exec(sql, &error)) << sql;
    // SQLite's and PostgreSQL's words for a unique constraint's refusal.
    EXPECT_THAT(error, ::testing::AnyOf(::testing::HasSubstr("UNIQUE constraint failed"),
                                        ::testing::HasSubstr("duplicate key value violates unique")))
        << sql;
  }
}

TEST_F(DatabaseTest, ObjectOfTheWrongTableFailsEveryOperation) {
  OAUTHDBClientInfo clients("oauth_token");
  OAUTHDBToken tokens("oauth_log");
  OAUTHDBLog log("oauth_clientInfo");
  Json::Value rows(Json::arrayValue);
  Json::Value value;
  EXPECT_EQ(clients.GetIndex("x"), 0u);
  EXPECT_EQ(clients.GetErrCode(), kErrWrongTable);
  EXPECT_FALSE(clients.Get(&rows));
  EXPECT_FALSE(clients.Add("https://a.example/", "s", "n", value));
  EXPECT_FALSE(clients.Enable(1));
  EXPECT_FALSE(clients.Del(1));
  EXPECT_EQ(clients.GetErrCode(), kErrWrongTable);
  EXPECT_FALSE(tokens.Get(&rows));
  EXPECT_FALSE(tokens.Verify("x", value));
  EXPECT_EQ(value["err_code"].asInt(), kErrWrongTable);
  EXPECT_FALSE(tokens.Issue("c", "u", "s", "f", "st", "", value));
  EXPECT_EQ(tokens.GetErrCode(), kErrWrongTable);
  EXPECT_FALSE(log.Add("x"));
  EXPECT_FALSE(log.Get("", "", &rows));
  EXPECT_EQ(log.GetErrCode(), kErrWrongTable);
  EXPECT_FALSE(log.GetErrMsg().empty());
  EXPECT_EQ(rows.size(), 0u);
  EXPECT_EQ(Count("oauth_clientInfo") + Count("oauth_token") + Count("oauth_log"), 0);
}

TEST_F(DatabaseTest, WriteAgainstAHeldLockFailsBusyAndChangesNothing) {
  CloseThreadConnection();
  store::SetBusyTimeoutMs(200);
  RawDb holder;
  std::string error;
  // SQLite: the write lock; PostgreSQL: a table lock no writer gets past.
  ASSERT_TRUE(holder.Exec(OnPostgres() ? "BEGIN; LOCK TABLE oauth_log IN EXCLUSIVE MODE"
                                       : "BEGIN IMMEDIATE",
                          &error))
      << error;

  OAUTHDBLog log("oauth_log");
  auto start = std::chrono::steady_clock::now();
  bool added = log.Add("blocked");
  auto waited = std::chrono::steady_clock::now() - start;
  store::SetBusyTimeoutMs(5000);
  EXPECT_FALSE(added);
  EXPECT_EQ(log.GetErrCode(), kErrBusy) << log.GetErrMsg();
  EXPECT_GE(waited, std::chrono::milliseconds(150));

  ASSERT_TRUE(holder.Exec("ROLLBACK", &error)) << error;
  EXPECT_EQ(Count("oauth_log"), 0);
  EXPECT_TRUE(log.Add("after"));  // the failed write left no transaction open
  EXPECT_EQ(log.GetErrCode(), kErrNone);
  EXPECT_EQ(log.GetErrMsg(), "");
}

// A kSyncedLater transaction relaxes its own commit only: inside it the
// engine does not wait for the flush (SQLite synchronous=NORMAL, PostgreSQL
// synchronous_commit off), and the next transaction, or a read, is back at
// the synced level, after a commit and after a rollback alike.
TEST_F(DatabaseTest, OnlyASyncedLaterTransactionSkipsItsFlush) {
  const char* const level_sql = OnPostgres() ? "SELECT current_setting('synchronous_commit')"
                                             : "SELECT synchronous FROM pragma_synchronous";
  const std::string relaxed = OnPostgres() ? "off" : "1";
  const std::string synced = OnPostgres() ? "on" : "2";
  const auto level = [level_sql](store::Connection& c) {
    store::Statement stmt;
    bool row = false;
    const store::Status s = store::QueryRow(c, level_sql, &stmt, &row);
    return s.ok() && row ? stmt.Text(0) : "unreadable: " + s.message;
  };
  struct Case {
    const char* name;
    store::Durability durability;
    bool commit;
  } const kCases[] = {
      {"synced later, committed", store::Durability::kSyncedLater, true},
      {"synced, after it", store::Durability::kSynced, true},
      {"synced later, rolled back", store::Durability::kSyncedLater, false},
      {"synced, after the rollback", store::Durability::kSynced, true},
  };
  for (const Case& c : kCases) {
    const store::Outcome<std::string> inside = store::InTransaction(
        [&](store::Connection& connection) -> store::Outcome<std::string> {
          return {c.commit ? store::Status{} : store::Error(kErrDatabase), level(connection)};
        },
        c.durability);
    EXPECT_EQ(inside.status.ok(), c.commit) << c.name;
    EXPECT_EQ(inside.value, c.durability == store::Durability::kSynced ? synced : relaxed)
        << c.name;
    store::Connection* connection = nullptr;
    ASSERT_TRUE(store::ThreadConnection(&connection).ok());
    EXPECT_EQ(level(*connection), synced) << c.name << ": after it";
  }
}

TEST_F(DatabaseTest, FailureLateInAWriteUndoesTheWholeWrite) {
  OAUTHDBClientInfo clients("oauth_clientInfo");
  OAUTHDBToken tokens("oauth_token");
  OAUTHDBLog log("oauth_log");
  Json::Value client;
  ASSERT_TRUE(clients.Add("https://app.example/", "s", "App", client));
  Json::Value token;
  ASSERT_TRUE(tokens.Issue(client["client_id"].asString(), "u", "s", "f", "st", "", token));
  ASSERT_TRUE(log.Add("old"));
  Json::Value settings;
  settings["log_max"] = 1;
  WriteSettings(settings);
  // Each trigger makes the last step of one write fail, after earlier steps
  // of the same write have changed rows.
  Sql("CREATE TRIGGER no_client_delete BEFORE DELETE ON oauth_clientInfo "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END;"
      "CREATE TRIGGER no_token_delete BEFORE DELETE ON oauth_token "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END;"
      "CREATE TRIGGER no_log_delete BEFORE DELETE ON oauth_log "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END;");

  EXPECT_FALSE(clients.Del(client["id"].asInt64()));  // tokens went first
  EXPECT_EQ(clients.GetErrCode(), kErrDatabase);
  EXPECT_FALSE(tokens.Revoke(token["id"].asInt64()));  // the revocation was noted first
  EXPECT_EQ(tokens.GetErrCode(), kErrDatabase);
  EXPECT_FALSE(log.Add("new"));  // the entry was inserted first
  EXPECT_EQ(log.GetErrCode(), kErrDatabase);

  EXPECT_EQ(Count("oauth_clientInfo"), 1);
  EXPECT_EQ(Count("oauth_token"), 1);
  EXPECT_EQ(Count("oauth_revoked"), 0);
  EXPECT_EQ(Column("SELECT msg FROM oauth_log"), std::vector<std::string>{"old"});
  Json::Value verdict;
  EXPECT_TRUE(tokens.Verify(token["access_token"].asString(), verdict));
  if (!OnPostgres()) {
    EXPECT_EQ(Column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  }
}

// The reads of one request see one snapshot, so that a page and its count
// agree; a write inside the request starts from the newest state and is
// seen by the reads after it; nothing of the snapshot outlives the request.
TEST_F(DatabaseTest, ReadsOfARequestShareOneSnapshot) {
  OAUTHDBLog log("oauth_log");
  auto entries = [&log] {
    Json::Value out(Json::arrayValue);
    EXPECT_TRUE(log.Get("", "", &out)) << log.GetErrMsg();
    return out.size();
  };
  ASSERT_TRUE(log.Add("one"));
  store::SetReadSnapshotMs(600000);  // no renewal for age on a slow machine
  BeginRequest();
  EXPECT_EQ(entries(), 1u);
  Sql("INSERT INTO oauth_log(timestamp, msg) VALUES (1, 'other')");
  EXPECT_EQ(entries(), 1u);
  ASSERT_TRUE(log.Add("own")) << log.GetErrMsg();
  EXPECT_EQ(entries(), 3u);
  Sql("INSERT INTO oauth_log(timestamp, msg) VALUES (2, 'later')");
  EXPECT_EQ(entries(), 3u);
  EndRequest();
  EXPECT_EQ(entries(), 4u);
  Sql("INSERT INTO oauth_log(timestamp, msg) VALUES (3, 'after')");
  EXPECT_EQ(entries(), 5u);
  BeginRequest();
  BeginRequest();  // does not nest
  EXPECT_EQ(entries(), 5u);
  EndRequest();
  Sql("INSERT INTO oauth_log(timestamp, msg) VALUES (4, 'outside')");
  EXPECT_EQ(entries(), 6u);
  store::SetReadSnapshotMs(store::kReadSnapshotMs);
}

TEST_F(DatabaseTest, ThreadsWriteAtOnceWithoutLosingAnEntry) {
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      OAUTHDBLog log("oauth_log");  // each thread opens its own connection
      for (int i = 0; i < kEach; ++i) {
        if (!log.Add("t" + std::to_string(t) + " " + std::to_string(i))) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  EXPECT_EQ(Count("oauth_log"), kThreads * kEach);
}

}  // namespace
}  // namespace KOVAOAUTHSERVER::testing
