// The store on PostgreSQL only: the schema in PostgreSQL's types, and the
// faults a server brings that a file does not: the server stopped mid-run, a
// serialisation conflict between two writers, the connection dropped inside
// a transaction.
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "keywarden/paths.h"
#include "oauth_db.h"
#include "oauth_schema.h"
#include "oauthstore/admin.h"
#include "platform/oauthstore/src/db.h"
#include "platform/oauthstore/store_fixture.h"

namespace KOVAOAUTHSERVER::testing {
namespace {

using PostgresTest = StoreTest;

// On PostgreSQL: the tables of the schema with the same columns in the same
// order, each NOT NULL where the SQLite statement says so, `id` an identity
// column of 64 bits, the numbers as integers, and one meta row each.
TEST_F(PostgresTest, TablesHaveTheSameColumnsAndRules) {
  struct Case {
    const char* table;
    const char* columns;  // name:type:nullable, in order
  } const kCases[] = {
      {"oauth_meta", "tab_name:text:NO version:integer:NO"},
      {"oauth_clientinfo",
       "enable:integer:NO client_id:text:NO client_secret:text:NO redirect_uri:text:NO "
       "scope:text:NO display_name:text:NO id:bigint:NO"},
      {"oauth_token",
       "username:text:NO client_id:text:NO scope:text:NO refresh_token:text:NO "
       "access_token:text:NO expired_time:bigint:NO flow_type:text:NO state:text:NO ip:text:NO "
       "id:bigint:NO"},
      {"oauth_grantcode",
       "username:text:NO client_id:text:NO scope:text:NO code:text:NO expired_time:bigint:NO "
       "state:text:NO ip:text:NO id:bigint:NO"},
      {"oauth_log", "timestamp:bigint:NO msg:text:NO id:bigint:NO"},
  };
  for (const Case& c : kCases) {
    std::string columns;
    for (const std::string& column :
         Column(std::string("SELECT column_name || ':' || data_type || ':' || is_nullable "
                            "FROM information_schema.columns WHERE table_schema = "
                            "current_schema() AND table_name = '") +
                c.table + "' ORDER BY ordinal_position")) {
      columns += (columns.empty() ? "" : " ") + column;
    }
    EXPECT_EQ(columns, c.columns) << c.table;
    if (std::string(c.table) != "oauth_meta") {
      EXPECT_EQ(Column(std::string("SELECT is_identity FROM information_schema.columns WHERE "
                                   "table_schema = current_schema() AND column_name = 'id' AND "
                                   "table_name = '") +
                       c.table + "'"),
                std::vector<std::string>{"YES"})
          << c.table;
    }
  }
  for (const TableSchema& table : kSchema) {
    EXPECT_EQ(Column("SELECT version FROM oauth_meta WHERE tab_name='" + std::string(table.name) +
                     "'"),
              std::vector<std::string>{std::to_string(kSchemaVersion)})
        << table.name;
  }
  // UNIQUE as on SQLite: client_id of the clients, access_token of the
  // tokens, code of the grant codes.
  EXPECT_EQ(Column("SELECT tc.table_name || '.' || kcu.column_name FROM "
                   "information_schema.table_constraints tc JOIN "
                   "information_schema.key_column_usage kcu USING (constraint_schema, "
                   "constraint_name) WHERE tc.constraint_type = 'UNIQUE' AND tc.table_schema = "
                   "current_schema() ORDER BY 1"),
            (std::vector<std::string>{"oauth_clientinfo.client_id", "oauth_grantcode.code",
                                      "oauth_token.access_token"}));
}

// pg_cluster.sh pause|resume on the tests' server.
void Cluster(const char* command) {
  const std::string line = std::string("sh ") + KEYWARDEN_PG_CLUSTER + " " + command + " " +
                           KEYWARDEN_PG_DIR + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

TEST_F(PostgresTest, ServerStoppedMidRunGivesCleanErrorsThenRecovers) {
  OAUTHDBLog log("oauth_log");
  ASSERT_TRUE(log.Add("before")) << log.GetErrMsg();
  Cluster("pause");
  struct Case {
    const char* name;
    bool (*op)();
  } const kCases[] = {
      {"write", [] { return OAUTHDBLog("oauth_log").Add("while stopped"); }},
      {"read",
       [] {
         Json::Value rows(Json::arrayValue);
         return OAUTHDBLog("oauth_log").Get("", "", &rows);
       }},
  };
  for (const Case& c : kCases) {
    const auto start = std::chrono::steady_clock::now();
    OAUTHDBLog probe("oauth_log");
    EXPECT_FALSE(c.op()) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.name;
  }
  // The error the handlers pass on: a database error that says why.
  EXPECT_FALSE(log.Add("while stopped"));
  EXPECT_TRUE(log.GetErrCode() == kErrDatabase || log.GetErrCode() == kErrOpen)
      << log.GetErrCode();
  EXPECT_NE(log.GetErrMsg().find("database"), std::string::npos) << log.GetErrMsg();
  Cluster("resume");
  EXPECT_TRUE(log.Add("after")) << log.GetErrMsg();
  // A restart between two calls costs the next call nothing: the ended
  // session is noticed before it is used.
  Cluster("pause");
  Cluster("resume");
  EXPECT_TRUE(log.Add("after a restart")) << log.GetErrMsg();
  EXPECT_EQ(Column("SELECT msg FROM oauth_log ORDER BY id"),
            (std::vector<std::string>{"before", "after", "after a restart"}));
}

TEST_F(PostgresTest, SerialisationConflictBetweenTwoWritersIsRunAgain) {
  Json::Value client;
  OAUTHDBClientInfo clients("oauth_clientInfo");
  ASSERT_TRUE(clients.Add("https://app.example/cb", "read", "App", client));
  const int64_t id = client["id"].asInt64();
  // A second writer reads and changes the client's row at SERIALIZABLE and
  // holds its transaction open while the store disables the same client.
  PGconn* other = PQconnectdb(keywarden::scratch::TestDatabase().c_str());
  ASSERT_EQ(PQstatus(other), CONNECTION_OK) << PQerrorMessage(other);
  PQclear(PQexec(other, "BEGIN ISOLATION LEVEL SERIALIZABLE"));
  PQclear(PQexec(other, ("SELECT enable FROM oauth_clientInfo WHERE id = " + std::to_string(id)).c_str()));
  PQclear(PQexec(other, ("UPDATE oauth_clientInfo SET display_name = 'Renamed' WHERE id = " +
                         std::to_string(id))
                            .c_str()));
  std::thread commit([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    PQclear(PQexec(other, "COMMIT"));
  });
  const uint64_t retries = store::WriteRetries();
  const bool disabled = clients.Disable(id);  // waits on the row, then collides
  commit.join();
  PQfinish(other);
  EXPECT_TRUE(disabled) << clients.GetErrMsg();
  EXPECT_GT(store::WriteRetries(), retries) << "the collision was not run again";
  EXPECT_EQ(Column("SELECT enable || ' ' || display_name FROM oauth_clientInfo"),
            std::vector<std::string>{"0 Renamed"});
}

TEST_F(PostgresTest, ConnectionDroppedInsideATransactionLeavesNothingAndReconnects) {
  OAUTHDBLog log("oauth_log");
  ASSERT_TRUE(log.Add("kept"));
  // The server ends the store's own session in the middle of its write.
  Sql("CREATE FUNCTION drop_session() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "PERFORM pg_terminate_backend(pg_backend_pid()); RETURN NEW; END $$; "
      "CREATE TRIGGER drop_session BEFORE INSERT ON oauth_log FOR EACH ROW "
      "EXECUTE FUNCTION drop_session()");
  EXPECT_FALSE(log.Add("lost"));
  EXPECT_EQ(log.GetErrCode(), kErrDatabase) << log.GetErrMsg();
  EXPECT_NE(log.GetErrMsg().find("connection"), std::string::npos) << log.GetErrMsg();
  Sql("DROP FUNCTION drop_session() CASCADE");
  EXPECT_TRUE(log.Add("after")) << log.GetErrMsg();
  EXPECT_EQ(Column("SELECT msg FROM oauth_log ORDER BY id"),
            (std::vector<std::string>{"kept", "after"}));
}

TEST_F(PostgresTest, LongLockIsTheBusyErrorAfterTheTimeout) {
  store::SetBusyTimeoutMs(300);
  CloseThreadConnection();
  PGconn* other = PQconnectdb(keywarden::scratch::TestDatabase().c_str());
  PQclear(PQexec(other, "BEGIN; LOCK TABLE oauth_token IN ACCESS EXCLUSIVE MODE"));
  Json::Value rows(Json::arrayValue);
  OAUTHDBToken tokens("oauth_token");
  const auto start = std::chrono::steady_clock::now();
  const bool read = tokens.Get(&rows);
  const auto waited = std::chrono::steady_clock::now() - start;
  PQclear(PQexec(other, "ROLLBACK"));
  PQfinish(other);
  store::SetBusyTimeoutMs(5000);
  CloseThreadConnection();
  EXPECT_FALSE(read);
  EXPECT_EQ(tokens.GetErrCode(), kErrBusy) << tokens.GetErrMsg();
  EXPECT_LT(waited, std::chrono::seconds(2));
}

// A server that stops answering while the store is connected (every process
// of it stopped): the call gives up at the busy timeout with the busy error
// instead of waiting for the server; the next call while it stays silent
// fails at the connect timeout; once it answers again the store works on a
// new connection, and nothing of the abandoned write was kept.
TEST_F(PostgresTest, StalledServerIsTheBusyErrorWithinTheBusyTimeout) {
  store::SetBusyTimeoutMs(1000);
  CloseThreadConnection();
  OAUTHDBLog log("oauth_log");
  ASSERT_TRUE(log.Add("before")) << log.GetErrMsg();
  Cluster("freeze");
  // Thawed when the two calls are done, and after 8 s in any case, so that a
  // call that waits for the server cannot wait forever.
  std::atomic<bool> done{false};
  std::thread thaw([&done] {
    for (int i = 0; i < 80 && !done.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Cluster("thaw");
  });
  auto timed = [&log](const char* msg, std::chrono::steady_clock::duration* waited) {
    const auto start = std::chrono::steady_clock::now();
    const bool added = log.Add(msg);
    *waited = std::chrono::steady_clock::now() - start;
    return added;
  };
  std::chrono::steady_clock::duration stalled{}, reconnect{};
  const bool added_stalled = timed("stalled", &stalled);
  const int stalled_code = log.GetErrCode();
  const std::string stalled_message = log.GetErrMsg();
  const bool added_reconnect = timed("reconnecting", &reconnect);
  const int reconnect_code = log.GetErrCode();
  done.store(true);
  thaw.join();
  store::SetBusyTimeoutMs(5000);

  EXPECT_FALSE(added_stalled);
  EXPECT_EQ(stalled_code, kErrBusy) << stalled_message;
  EXPECT_NE(stalled_message.find("did not answer"), std::string::npos) << stalled_message;
  EXPECT_GE(stalled, std::chrono::milliseconds(900));
  EXPECT_LT(stalled, std::chrono::milliseconds(1800));
  EXPECT_FALSE(added_reconnect);
  EXPECT_EQ(reconnect_code, kErrOpen);
  EXPECT_LT(reconnect, std::chrono::seconds(4));

  EXPECT_TRUE(log.Add("after")) << log.GetErrMsg();
  EXPECT_EQ(Column("SELECT msg FROM oauth_log ORDER BY id"),
            (std::vector<std::string>{"before", "after"}));
}

// A server that takes the connection but never answers (stalled, or a
// firewall that accepts): the store gives up after its connect timeout.
TEST_F(PostgresTest, SilentServerIsAnOpenErrorAfterTheConnectTimeout) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);  // the kernel completes the handshake; nobody reads
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  std::string error;
  Json::Value choice(Json::objectValue);
  choice["engine"] = "postgresql";
  choice["conninfo"] = "host=127.0.0.1 port=" + std::to_string(ntohs(address.sin_port)) +
                       " dbname=keywarden user=keywarden";
  ASSERT_TRUE(keywarden::scratch::WriteFileText(keywarden::kDatabaseConfigPath,
                                                keywarden::scratch::SettingsText(choice), &error))
      << error;
  CloseThreadConnection();
  store::SetBusyTimeoutMs(1000);
  OAUTHDBLog log("oauth_log");
  const auto start = std::chrono::steady_clock::now();
  const bool added = log.Add("nowhere");
  const auto waited = std::chrono::steady_clock::now() - start;
  store::SetBusyTimeoutMs(5000);
  CloseThreadConnection();
  close(listener);
  EXPECT_FALSE(added);
  EXPECT_EQ(log.GetErrCode(), kErrOpen) << log.GetErrMsg();
  EXPECT_NE(log.GetErrMsg().find("timeout"), std::string::npos) << log.GetErrMsg();
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

}  // namespace
}  // namespace KOVAOAUTHSERVER::testing
