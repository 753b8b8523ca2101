// The store's SQLite file: its exact statements, its mode, its creation on
// first use and its replacement. Runs on SQLite only.
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "oauth_db.h"
#include "oauth_schema.h"
#include "oauthstore/admin.h"
#include "oauthstore/request.h"
#include "oauthstore/server.h"
#include "platform/oauthstore/src/db.h"
#include "platform/oauthstore/src/schema.h"
#include "platform/oauthstore/store_fixture.h"

namespace KOVAOAUTHSERVER::testing {
namespace {

// sqlite_master keeps a CREATE statement without its IF NOT EXISTS clause
// and without the closing semicolon; everything else stays byte for byte.
std::string AsKept(std::string_view create) {
  std::string text(create);
  const std::string clause = "CREATE TABLE IF NOT EXISTS ";
  EXPECT_EQ(text.rfind(clause, 0), 0u) << text;
  text = "CREATE TABLE " + text.substr(clause.size());
  EXPECT_EQ(text.back(), ';');
  text.pop_back();
  return text;
}

mode_t FileMode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

using DatabaseTest = StoreTest;

TEST_F(DatabaseTest, TablesKeepTheirStatementsAndOneMetaRowEach) {
  for (const TableSchema& table : kSchema) {
    std::string name(table.name);
    EXPECT_EQ(Column("SELECT sql FROM sqlite_master WHERE type='table' AND name='" + name + "'"),
              std::vector<std::string>{AsKept(table.create)})
        << name;
    EXPECT_EQ(Column("SELECT version FROM oauth_meta WHERE tab_name='" + name + "'"),
              std::vector<std::string>{std::to_string(kSchemaVersion)})
        << name;
  }
  EXPECT_EQ(Column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

// The five tables' exact statements and their column descriptions, from
// which PostgreSQL's tables and migrate's copies are built, describe the
// same columns: names, order, declared types, NOT NULL, defaults and keys.
TEST_F(DatabaseTest, ExactStatementsAgreeWithTheColumnDescription) {
  for (const store::SchemaObject& object : store::kObjects) {
    if (object.sqlite_create.empty()) continue;
    std::vector<std::string> described;
    for (const store::ColumnDef& column : object.columns) {
      const bool id = column.type == store::ColumnType::kId;
      const bool number = column.type == store::ColumnType::kInteger ||
                          column.type == store::ColumnType::kSmallInteger || id;
      const size_t dflt = column.rules.find("DEFAULT ");
      described.push_back(std::string(column.name) + ":" + (number ? "integer" : "text") + ":" +
                          (column.rules.find("NOT NULL") != std::string_view::npos ? "1" : "0") +
                          ":" +
                          (dflt == std::string_view::npos ? "NULL"
                                                          : std::string(column.rules.substr(dflt + 8))) +
                          ":" + (id ? "1" : "0"));
    }
    EXPECT_EQ(Column("SELECT name || ':' || lower(type) || ':' || \"notnull\" || ':' || "
                     "coalesce(dflt_value, 'NULL') || ':' || pk FROM pragma_table_info('" +
                     std::string(object.name) + "')"),
              described)
        << object.name;
  }
}

TEST_F(DatabaseTest, CreatedFileIsPrivateWhateverTheUmask) {
  RemoveDatabase();
  mode_t old = ::umask(0);
  std::string error;
  bool created = CreateDatabase(DatabasePath(), &error);
  ::umask(old);
  ASSERT_TRUE(created) << error;
  EXPECT_EQ(FileMode(DatabasePath()), 0600u);
}

TEST_F(DatabaseTest, FirstUseCreatesAMissingDatabase) {
  CloseThreadConnection();
  RemoveDatabase();
  ASSERT_TRUE(OAUTHDBLog("oauth_log").Add("first"));
  EXPECT_EQ(FileMode(DatabasePath()), 0600u);
  EXPECT_EQ(Count("oauth_meta"), static_cast<int64_t>(kSchema.size()) + 1);
  EXPECT_EQ(Count("oauth_log"), 1);
}

// The connection stays on the file it opened; a tool that replaces the file
// closes it, and the next operation opens the new file.
TEST_F(DatabaseTest, ReplacedFileIsUsedOnceTheConnectionIsClosed) {
  ASSERT_TRUE(OAUTHDBLog("oauth_log").Add("in the old file"));
  RemoveDatabase();  // the thread's connection still holds the old file
  std::string error;
  ASSERT_TRUE(CreateDatabase(DatabasePath(), &error)) << error;
  CloseThreadConnection();
  Json::Value rows(Json::arrayValue);
  OAUTHDBLog log("oauth_log");
  ASSERT_TRUE(log.Get("", "", &rows)) << log.GetErrMsg();
  EXPECT_EQ(rows.size(), 0u);
  ASSERT_TRUE(log.Add("in the new file"));
  EXPECT_EQ(Column("SELECT msg FROM oauth_log"), std::vector<std::string>{"in the new file"});
}

using keywarden::scratch::FileSize;

// A request that keeps reading for as long as the writes go on, as a long
// Token list does, must not keep the log from starting over: the log is
// emptied whenever it passes the restart size, so it never grows far past it.
TEST_F(DatabaseTest, LogRestartsWhileARequestKeepsReading) {
  constexpr int64_t kRestart = 256 << 10;
  store::SetWalRestartBytes(kRestart);
  CloseThreadConnection();  // the next connection takes the restart size
  Json::Value client;
  ASSERT_TRUE(OAUTHDBClientInfo("oauth_clientInfo").Add("https://app.example/cb", "read", "App",
                                                        client));
  const IssueRequest request{client["client_id"].asString(), "user", "read", "client_credentials",
                             "", "127.0.0.1", true};

  std::atomic<bool> stop{false};
  std::atomic<int> lists{0};
  std::thread reader([&] {
    BeginRequest();
    OAUTHDBToken tokens("oauth_token");
    while (!stop.load()) {
      Json::Value list(Json::arrayValue);
      if (tokens.Get(&list)) lists.fetch_add(1);
    }
    EndRequest();
    CloseThreadConnection();
  });
  while (lists.load() == 0) std::this_thread::yield();

  const std::string wal = DatabasePath() + "-wal";
  int64_t peak = 0;
  int shrinks = 0;
  int64_t last = 0;
  for (int i = 0; i < 400; ++i) {
    IssuedToken token;
    const ServerStatus s = IssueToken(request, &token);
    ASSERT_TRUE(s.ok()) << s.message;
    const int64_t size = FileSize(wal);
    if (size < last) ++shrinks;
    if (size > peak) peak = size;
    last = size;
  }
  stop.store(true);
  reader.join();
  store::SetWalRestartBytes(store::kWalRestartBytes);
  CloseThreadConnection();

  EXPECT_GT(lists.load(), 1);
  EXPECT_GE(shrinks, 2) << "the log never started over; it grew to " << peak << " bytes";
  EXPECT_LT(peak, 4 * kRestart);
}

}  // namespace
}  // namespace KOVAOAUTHSERVER::testing
