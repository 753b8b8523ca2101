// keywarden init --database and keywarden migrate --to, on the tests' own
// PostgreSQL server. Each case works in a database of its own, made fresh.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "cli_run.h"
#include "keywarden/paths.h"
#include "oauth_db.h"
#include "oauthstore/admin.h"
#include "oauthstore/client_admin.h"
#include "root_fixture.h"
#include "scratch_root.h"

namespace keywarden::testing {
namespace {

namespace fs = std::filesystem;

// The tests' server's socket folder, out of the test database's text.
std::string SocketDir() {
  // The match holds iterators into the searched string, so the named reference must stay in scope
  // while m is used. The capture stops at the first blank: "host=/tmp/pg dbname=x" gives
  // "/tmp/pg". Without a host the result is empty.
  std::smatch m;
  const std::string& text = scratch::TestDatabase();
  return std::regex_search(text, m, std::regex("host=(\\S+)")) ? m[1].str() : "";
}

// Runs `sql` as the server's superuser in database `db`; the rows' first
// column as text.
std::vector<std::string> AsSuperuser(const std::string& db, const std::string& sql) {
  // Opens a connection of its own for each call and closes it again, so no session lingers in a
  // database that a later case drops.
  std::vector<std::string> values;
  PGconn* conn = PQconnectdb(("host=" + SocketDir() + " user=keywarden dbname=" + db).c_str());
  // Silences server notices, such as the one DROP DATABASE IF EXISTS sends when there is nothing
  // to drop.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  PGresult* result = PQexec(conn, sql.c_str());
  const ExecStatusType status = PQresultStatus(result);
  // A failed statement marks the test as failed but does not stop it; the caller then gets an
  // empty list.
  EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)
      << sql << ": " << PQerrorMessage(conn);
  if (status == PGRES_TUPLES_OK) {
    // The text is copied into the vector here because PQclear frees the result's memory. Commands
    // without rows return an empty list.
    for (int r = 0; r < PQntuples(result); ++r) values.emplace_back(PQgetvalue(result, r, 0));
  }
  PQclear(result);
  PQfinish(conn);
  return values;
}

// Permission bits alone, without the file type. A missing file gives 0, so comparing with 0600
// fails for it as well.
mode_t Mode(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Starts each case from a root without any store. The connection kept by this thread is closed
// before the files go and again at the end, so that no case works on a store left open by another.
class CliPostgresTest : public RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // The root as a first init finds it: no store anywhere.
    KOVAOAUTHSERVER::CloseThreadConnection();
    for (const char* path : {kDatabaseConfigPath, kDatabasePassfilePath, kDatabasePath}) {
      fs::remove(path);
    }
    // SQLite keeps these two files beside a database in WAL mode. Left behind, they could be taken
    // for part of the next database made under the same name.
    fs::remove(std::string(kDatabasePath) + "-wal");
    fs::remove(std::string(kDatabasePath) + "-shm");
  }
  void TearDown() override { KOVAOAUTHSERVER::CloseThreadConnection(); }

  // A fresh database `name` owned by `owner`.
  static void FreshDatabase(const std::string& name, const std::string& owner) {
    // Sent from the "postgres" database, since a database cannot be dropped over a connection to
    // itself. FORCE ends sessions still open in it. DROP and CREATE go as two calls because
    // neither may run in a transaction block, which PQexec would form around a joint string.
    AsSuperuser("postgres", "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    AsSuperuser("postgres", "CREATE DATABASE " + name + " OWNER " + owner);
  }
};

// Follows a new root through init, a first call and a second init. The password may appear in the
// passfile and nowhere else: not in the config file, nor in what the commands print.
TEST_F(CliPostgresTest, InitKeepsThePasswordOnlyInItsFileAndServesCalls) {
  FreshDatabase("kw_cli", "keywarden_pw");
  const std::string target = "host=" + SocketDir() + " dbname=kw_cli user=keywarden_pw";
  Outcome init = Keywarden({"init", "--database", target, "--password-stdin"}, "test-password\n");
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  EXPECT_EQ(Mode(kDatabaseConfigPath), 0600u);
  EXPECT_EQ(Mode(kDatabasePassfilePath), 0600u);
  // The passfile line has host, port, database and user as wildcards, then the password without
  // the newline that ended the input.
  EXPECT_EQ(scratch::FileText(kDatabasePassfilePath), "*:*:*:*:test-password\n");
  EXPECT_EQ(scratch::FileText(kDatabaseConfigPath).find("test-password"), std::string::npos);
  EXPECT_FALSE(fs::exists(kDatabasePath)) << "no SQLite file beside a PostgreSQL store";

  Outcome add = Keywarden({"call", "KOVA.OAUTH.Client", "1", "add",
                           "redirect_uri=https://app.example/cb", "scope=read",
                           "display_name=On PostgreSQL"});
  ASSERT_EQ(add.status, 0) << add.out << add.err;
  // Reads the row over a separate connection, which shows that the call wrote to PostgreSQL and
  // not to some other store.
  EXPECT_EQ(AsSuperuser("kw_cli", "SELECT display_name FROM oauth_clientInfo"),
            std::vector<std::string>{"On PostgreSQL"});
  // Each find gives npos when the password is absent. The unsigned sum wraps around, and so does 3
  // * npos, so the two sides agree when all three are absent.
  EXPECT_EQ(init.out.find("test-password") + init.err.find("test-password") + add.out.find("test-password"),
            3 * std::string::npos);

  // Again without options: the root keeps its database.
  Outcome again = Keywarden({"init"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("PostgreSQL"), std::string::npos) << again.out;
  // Still one client: the second init neither emptied nor recreated the tables.
  EXPECT_EQ(AsSuperuser("kw_cli", "SELECT count(*) FROM oauth_clientInfo"),
            std::vector<std::string>{"1"});
}

// Each row is an init that must stop with the given status, say why on standard error and repeat
// no secret. Status 1 is a refused or failed init, 2 a usage error. The last part covers a root
// that already has a SQLite store.
TEST_F(CliPostgresTest, InitRefusesWhatWouldExposeOrLoseData) {
  FreshDatabase("kw_cli", "keywarden_pw");
  const std::string socket = SocketDir();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
    const char* said;    // in standard error
    const char* secret;  // never in any output
  } const kCases[] = {
      {"password in the URI",
       {"init", "--database", "postgresql://keywarden_pw:uri-secret@/kw_cli?host=" + socket},
       "", 1, "process list", "uri-secret"},
      {"password in the keywords",
       {"init", "--database", "host=" + socket + " dbname=kw_cli password=kw-secret"},
       "", 1, "process list", "kw-secret"},
      {"wrong password",
       {"init", "--database", "host=" + socket + " dbname=kw_cli user=keywarden_pw",
        "--password-stdin"},
       "wrong-secret\n", 1, "password authentication failed", "wrong-secret"},
      {"no server there",
       {"init", "--database", "host=/nonexistent dbname=kw_cli user=keywarden_pw"},
       "", 1, "database cannot be opened", "\x01"},
      {"password without a database", {"init", "--password-stdin"}, "x\n", 2, "--database", "\x01"},
  };
  for (const Case& c : kCases) {
    // Every row starts without a chosen database, so a file written by one row cannot change the
    // outcome of the next.
    fs::remove(kDatabaseConfigPath);
    fs::remove(kDatabasePassfilePath);
    Outcome run = Keywarden(c.args, c.input);
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.out << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << c.name << ": " << run.err;
    // Rows without a secret carry the byte 0x01, which the messages are not expected to hold, so
    // the same check serves them too.
    EXPECT_EQ((run.out + run.err).find(c.secret), std::string::npos) << c.name;
  }
  // A root whose store is in its SQLite file moves only with migrate.
  fs::remove(kDatabaseConfigPath);
  std::string error;
  ASSERT_TRUE(KOVAOAUTHSERVER::CreateDatabase(kDatabasePath, &error)) << error;
  Outcome run = Keywarden({"init", "--database", "host=" + socket + " dbname=kw_cli"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("migrate --to"), std::string::npos) << run.err;
  // The refusal must come before anything is written, or the root would point away from its SQLite
  // data.
  EXPECT_FALSE(fs::exists(kDatabaseConfigPath));
}

// A SQLite store with clients, tokens (one revoked), a grant code and log
// entries; returns the listings the store gives of it.
struct Listing {
  Json::Value clients, tokens, log;
  // The access token of alice, which is not revoked; the migrate test verifies it against the
  // copied store.
  std::string live_token;
};
// Fills the store through its own classes, so the rows have the form the server gives them. The
// checks are EXPECT because ASSERT needs a function that returns void.
Listing FillSqliteStore() {
  using namespace KOVAOAUTHSERVER;
  Listing l;
  OAUTHDBClientInfo clients("oauth_clientInfo");
  OAUTHDBToken tokens("oauth_token");
  OAUTHDBLog log("oauth_log");
  Json::Value a, b, t1, t2;
  EXPECT_TRUE(clients.Add("https://a.example/cb", "read", "A", a)) << clients.GetErrMsg();
  EXPECT_TRUE(clients.Add("https://b.example/cb", "read", "B", b));
  // One client is disabled and one is not, so a copy that lost this state would show up in the
  // listing.
  EXPECT_TRUE(clients.Disable(b["id"].asInt64()));
  EXPECT_TRUE(tokens.Issue(a["client_id"].asString(), "alice", "read", "code", "s", "", t1));
  EXPECT_TRUE(tokens.Issue(a["client_id"].asString(), "bob", "read", "code", "s", "", t2));
  // Revoking takes the token out of oauth_token and leaves a row in oauth_revoked, which is why
  // the migrate test expects one row in each after two were issued.
  EXPECT_TRUE(tokens.Revoke(t2["id"].asInt64()));
  for (const char* msg : {"one", "two", "three"}) EXPECT_TRUE(log.Add(msg));
  l.live_token = t1["access_token"].asString();
  // Listed last, so that the listings include every change made above.
  EXPECT_TRUE(clients.Get(&l.clients));
  EXPECT_TRUE(tokens.Get(&l.tokens));
  EXPECT_TRUE(log.Get("", "", &l.log));
  return l;
}

// Copies a filled SQLite store to PostgreSQL and compares what the store's classes return before
// and after. It also checks that the SQLite file keeps its bytes, that the root now uses
// PostgreSQL and that a second migrate is refused.
TEST_F(CliPostgresTest, MigrateCopiesEveryRowInOneGoAndSwitchesTheRoot) {
  FreshDatabase("kw_mig", "keywarden");
  std::string error;
  ASSERT_TRUE(KOVAOAUTHSERVER::CreateDatabase(kDatabasePath, &error)) << error;
  Listing before = FillSqliteStore();
  // FillSqliteStore makes no grant code, so one is inserted with plain SQL to give that table a
  // row to copy.
  ASSERT_TRUE(scratch::RawDb(kDatabasePath, scratch::RawDb::kReadWrite)
                  .Exec("INSERT INTO oauth_grantCode(username, client_id, scope, code, "
                        "expired_time, state) VALUES ('alice', 'c', 'read', 'digest', "
                        "'4000000000', 'st')",
                        &error))
      << error;
  // The server's own client objects travel too.
  const std::string policy_client = before.clients[0]["client_id"].asString();
  ASSERT_TRUE(scratch::RawDb(kDatabasePath, scratch::RawDb::kReadWrite)
                  .Exec("INSERT INTO oauth_client_policy(client_id, public, grant_types, "
                        "resource_server, redirect_uris, post_logout_uris) VALUES ('" +
                            policy_client +
                            "', 0, 'authorization_code', 1, 'https://two.example/cb', ''); "
                            "INSERT INTO oauth_client_secret_grace(client_id, digest, "
                            "expired_time) VALUES ('" +
                            policy_client + "', 'digest', 4000000000)",
                        &error))
      << error;
  KOVAOAUTHSERVER::CloseThreadConnection();  // checkpoints the WAL into the file
  // Taken after the connection is closed; a checkpoint that came later would change the file and
  // look like a write by migrate.
  const std::string sqlite_bytes = scratch::FileText(kDatabasePath);

  const std::string target = "host=" + SocketDir() + " dbname=kw_mig user=keywarden";
  Outcome run = Keywarden({"migrate", "--to", target});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // Two clients were added, and of two tokens one was revoked, hence 2, 1 and 1. The other three
  // tables got one row each above.
  for (const char* line : {"copied 2 rows of oauth_clientInfo", "copied 1 rows of oauth_token",
                           "copied 1 rows of oauth_grantCode", "copied 1 rows of oauth_revoked",
                           "copied 1 rows of oauth_client_policy",
                           "copied 1 rows of oauth_client_secret_grace"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << run.out;
  }
  EXPECT_EQ(scratch::FileText(kDatabasePath), sqlite_bytes) << "the SQLite file was changed";
  ASSERT_TRUE(KOVAOAUTHSERVER::UsesPostgres());

  using namespace KOVAOAUTHSERVER;
  OAUTHDBClientInfo clients("oauth_clientInfo");
  OAUTHDBToken tokens("oauth_token");
  OAUTHDBLog log("oauth_log");
  Json::Value after_clients, after_tokens, after_log, verdict;
  ASSERT_TRUE(clients.Get(&after_clients)) << clients.GetErrMsg();
  ASSERT_TRUE(tokens.Get(&after_tokens));
  ASSERT_TRUE(log.Get("", "", &after_log));
  // Whole listings are compared, so a changed id, time or flag that they show fails the test as
  // much as a lost row.
  EXPECT_EQ(after_clients, before.clients);
  EXPECT_EQ(after_tokens, before.tokens);
  EXPECT_EQ(after_log, before.log);
  // Equal listings do not prove that a token still works, so the live one is verified against the
  // new store.
  EXPECT_TRUE(tokens.Verify(before.live_token, verdict)) << verdict.toStyledString();
  ClientPolicy policy;
  ASSERT_TRUE(GetClientPolicy(policy_client, &policy).ok());
  EXPECT_TRUE(policy.resource_server);
  EXPECT_EQ(policy.redirect_uris, std::vector<std::string>{"https://two.example/cb"});
  int64_t grace_until = 0;
  ASSERT_TRUE(SecretGraceUntil(policy_client, &grace_until).ok());
  EXPECT_EQ(grace_until, 4000000000);
  // New rows are numbered after the copied ones.
  Json::Value c;
  ASSERT_TRUE(clients.Add("https://c.example/cb", "read", "C", c)) << clients.GetErrMsg();
  // The copied clients hold ids 1 and 2. PostgreSQL does not advance a sequence for rows inserted
  // with explicit ids, so without an adjustment after the copy the new client would be given an id
  // already in use.
  EXPECT_EQ(c["id"].asInt64(), 3);

  Outcome again = Keywarden({"migrate", "--to", target});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already in PostgreSQL"), std::string::npos) << again.err;
}

// Makes migrate fail in two ways, once by losing rows during the copy and once by finding rows in
// the target. Both times the target must keep the rows it had, gain none, and the root must stay
// on SQLite.
TEST_F(CliPostgresTest, FailedMigrateLeavesTheTargetEmptyAndTheRootOnSqlite) {
  std::string error;
  ASSERT_TRUE(KOVAOAUTHSERVER::CreateDatabase(kDatabasePath, &error)) << error;
  FillSqliteStore();
  // Closed so that the command, which opens the store itself, finds the data complete in the file.
  KOVAOAUTHSERVER::CloseThreadConnection();
  const std::string target = "host=" + SocketDir() + " dbname=kw_mig user=keywarden";
  struct Case {
    const char* name;
    const char* sabotage;  // run in the fresh target, after its schema exists
    const char* said;
  } const kCases[] = {
      // A trigger that quietly drops the log's rows: only the count notices.
      {"rows lost on the way",
       "CREATE FUNCTION drop_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NULL; "
       "END $$; CREATE TRIGGER drop_log BEFORE INSERT ON oauth_log FOR EACH ROW EXECUTE "
       "FUNCTION drop_row()",
       "rows in SQLite but 0 arrived"},
      {"target not empty",
       "INSERT INTO oauth_log(timestamp, msg) VALUES (1, 'already here')",
       "already holds rows in oauth_log"},
  };
  for (const Case& c : kCases) {
    FreshDatabase("kw_mig", "keywarden");
    // Choosing and creating the database here builds the schema, so that the sabotage has an
    // oauth_log table to work on.
    ASSERT_TRUE(KOVAOAUTHSERVER::ChoosePostgres(target, nullptr, &error)) << error;
    ASSERT_TRUE(KOVAOAUTHSERVER::CreateChosenDatabase(&error)) << error;
    // Removing the config file puts the root back on SQLite; otherwise migrate would stop early
    // because the store is already in PostgreSQL.
    fs::remove(kDatabaseConfigPath);
    AsSuperuser("kw_mig", c.sabotage);
    // The count differs by row, 0 with the trigger and 1 with the log entry, so it is measured
    // instead of written into the table.
    const std::vector<std::string> log_before =
        AsSuperuser("kw_mig", "SELECT count(*) FROM oauth_log");

    Outcome run = Keywarden({"migrate", "--to", target});
    EXPECT_EQ(run.status, 1) << c.name << ": " << run.out;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << c.name << ": " << run.err;
    EXPECT_FALSE(fs::exists(kDatabaseConfigPath)) << c.name;
    // The source has two clients, so 0 here shows that nothing copied before the failure stayed
    // behind.
    EXPECT_EQ(AsSuperuser("kw_mig", "SELECT count(*) FROM oauth_clientInfo"),
              std::vector<std::string>{"0"})
        << c.name;
    EXPECT_EQ(AsSuperuser("kw_mig", "SELECT count(*) FROM oauth_log"), log_before) << c.name;
  }
}

}  // namespace
}  // namespace keywarden::testing
