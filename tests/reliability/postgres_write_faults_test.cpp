// The OAuth server's writes (server_writes.h) on PostgreSQL, with each write
// statement failing in turn. Triggers installed on this test's own database
// count what the store does: a statement trigger on every table counts the
// write statements and raises at the Nth; a deferred constraint trigger on
// every table counts the row changes that a commit checks and raises at the
// Nth, so that the commit itself fails. Each point fails once, and from then
// on, and once as a serialisation failure (SQLSTATE 40001, a collision with
// another writer, which the store may retry). Each time the call reports the
// store error (never a success) and the database's rows are exactly as
// before the call, the activity log included, or, after a collision, the
// retried call did all of the write. The run with no fault does all of it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "oauth_db.h"
#include "root_fixture.h"
#include "scratch_root.h"
#include "tests/reliability/server_writes.h"

namespace keywarden::testing {
namespace {

constexpr int kMaxPoints = 200;  // far beyond what any write needs

// Where the fault is raised.
enum class Point { kStatement, kCommit };
// How it is raised.
enum class Kind { kOnce, kFromThenOn, kCollisionOnce };

const char* Name(Point p) { return p == Point::kStatement ? "statement" : "commit"; }
const char* Name(Kind k) {
  return k == Kind::kOnce ? "once" : k == Kind::kFromThenOn ? "from then on" : "collision once";
}

class PostgresWriteFaults : public RootTest, public ::testing::WithParamInterface<size_t> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch::OnPostgres()) << "runs on the tests' PostgreSQL server only";
    RootTest::SetUp();
    Exec("CREATE SEQUENCE IF NOT EXISTS kw_fault_statement; "
         "CREATE SEQUENCE IF NOT EXISTS kw_fault_commit");
    // Reset leaves every table but oauth_meta empty; clear_ empties them
    // again before each run (Prepare), quicker than Reset and the same rows,
    // as the writes change nothing but rows.
    Json::Value tables;
    std::string error;
    ASSERT_TRUE(db_.Query("SELECT tablename FROM pg_tables WHERE schemaname = current_schema() "
                          "AND tablename <> 'oauth_meta' ORDER BY tablename",
                          &tables, &error))
        << error;
    std::string count = "SELECT 0";
    clear_ = "SET session_replication_role = replica; ";  // no trigger fires
    for (const Json::Value& table : tables) {
      const std::string name = table["tablename"].asString();
      count += " + (SELECT count(*) FROM " + name + ")";
      clear_ += "DELETE FROM " + name + "; ";
    }
    clear_ += "RESET session_replication_role";
    ASSERT_EQ(Query(count + " AS n")[0]["n"].asInt64(), 0) << "Reset left rows behind";
    InstallTriggers();
  }

  // Leaves no counter or trigger behind in the database, for a later test
  // that shares it.
  void TearDown() override {
    Exec("DROP FUNCTION IF EXISTS kw_trigger_statement() CASCADE; "
         "DROP FUNCTION IF EXISTS kw_trigger_commit() CASCADE; "
         "DROP SEQUENCE IF EXISTS kw_fault_statement; DROP SEQUENCE IF EXISTS kw_fault_commit");
  }

  void Exec(const std::string& sql) {
    std::string error;
    ASSERT_TRUE(db_.Exec(sql, &error)) << error;
  }

  // Both counters at 0; the one at `point` raises at its `n`th count (no
  // fault for n == 0). The trigger functions are named kw_trigger_*, which
  // the next test's Reset drops with their triggers.
  void SetFault(Point point, int n, Kind kind) {
    std::string sql;
    for (const Point p : {Point::kStatement, Point::kCommit}) {
      const std::string name = Name(p);
      std::string hit = "false";
      if (p == point && n > 0) {
        hit = (kind == Kind::kFromThenOn ? "n >= " : "n = ") + std::to_string(n);
      }
      sql += "SELECT setval('kw_fault_" + name + "', 1, false); "
             "CREATE OR REPLACE FUNCTION kw_trigger_" + name +
             "() RETURNS trigger LANGUAGE plpgsql AS $kw$ DECLARE n bigint := nextval('kw_fault_" +
             name + "'); BEGIN IF " + hit + " THEN RAISE EXCEPTION 'injected fault at " + name +
             " %', n USING ERRCODE = '" + (kind == Kind::kCollisionOnce ? "40001" : "P0001") +
             "'; END IF; RETURN NULL; END $kw$; ";
    }
    Exec(sql);
  }

  // The counting triggers on every table, not raising.
  void InstallTriggers() {
    SetFault(Point::kStatement, 0, Kind::kOnce);
    Exec("DO $kw$ DECLARE t record; BEGIN "
         "FOR t IN SELECT tablename FROM pg_tables WHERE schemaname = current_schema() LOOP "
         "EXECUTE format('CREATE TRIGGER kw_fault_statement BEFORE INSERT OR UPDATE OR DELETE "
         "OR TRUNCATE ON %I FOR EACH STATEMENT EXECUTE FUNCTION kw_trigger_statement()', "
         "t.tablename); "
         "EXECUTE format('CREATE CONSTRAINT TRIGGER kw_fault_commit AFTER INSERT OR UPDATE OR "
         "DELETE ON %I DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION "
         "kw_trigger_commit()', t.tablename); "
         "END LOOP; END $kw$");
  }

  // How many counts `point` reached since the last SetFault.
  long long Reached(Point point) {
    Json::Value rows;
    std::string error;
    EXPECT_TRUE(db_.Query(std::string("SELECT last_value, is_called FROM kw_fault_") + Name(point),
                          &rows, &error))
        << error;
    if (rows.size() != 1) return -1;
    return rows[0]["is_called"].asString() == "t" ? rows[0]["last_value"].asInt64() : 0;
  }

  // The database as `request` prepares it.
  Json::Value Prepare(const Request& request) {
    Exec(clear_);
    return request.prepare();
  }

  // Runs the write clean, then with a fault at each of its statements and
  // each of its commit checks in turn, of each kind, until it runs through.
  // A run that failed left the database as prepared (its check says so), so
  // the next point runs on those rows through the same store connection: a
  // connection left unusable by a fault shows as a write that stops short of
  // its next point, or never runs through.
  void RunEveryFault(const Request& request) {
    Json::Value params = Prepare(request);
    SetFault(Point::kStatement, 0, Kind::kOnce);
    const Result clean = request.run(params);
    const long long statements = Reached(Point::kStatement);
    const long long commits = Reached(Point::kCommit);
    ASSERT_TRUE(clean.ok()) << request.name << ": " << clean.reply.body;
    ASSERT_GT(statements, 0) << request.name << " made no write statement";
    ASSERT_GT(commits, 0) << request.name << " committed no row change";
    request.check(false, std::string(request.name) + " clean");

    int failed = 0;
    int retried = 0;
    for (const Point point : {Point::kStatement, Point::kCommit}) {
      for (const Kind kind : {Kind::kOnce, Kind::kFromThenOn, Kind::kCollisionOnce}) {
        bool prepared = false;  // the database holds the prepared rows, untouched
        for (int n = 1; n <= kMaxPoints; ++n) {
          const std::string where = std::string(request.name) + " " + Name(point) + " " +
                                    std::to_string(n) + " " + Name(kind);
          if (!prepared) params = Prepare(request);
          SetFault(point, n, kind);
          const Result r = request.run(params);
          const long long reached = Reached(point);
          SetFault(point, 0, kind);
          prepared = !r.ok();
          if (reached < n) {
            // Past the last point: the write ran through.
            EXPECT_TRUE(r.ok()) << where << " (reached " << reached << "): " << r.reply.body;
            request.check(false, where);
            break;
          }
          if (kind == Kind::kCollisionOnce && r.ok()) {
            ++retried;  // the retry did all of it, once
            request.check(false, where);
          } else {
            ++failed;
            if (kind == Kind::kCollisionOnce) {
              EXPECT_EQ(r.code(), KOVAOAUTHSERVER::kErrBusy) << where << ": " << r.reply.body;
            }
            JudgeFaultedRun(request, r, where);
          }
          ASSERT_LT(n, kMaxPoints) << where << ": never ran through";
        }
      }
    }
    std::printf("[faults] %-20s points: %lld statements + %lld commit checks; store-error "
                "replies %d, collisions retried to success %d\n",
                request.name, statements, commits, failed, retried);
  }

  scratch::RawDb db_;  // the test's own connection to its database
  std::string clear_;  // empties every table but oauth_meta
};

constexpr size_t kOAuthServerWrites = OAuthServerWrites::kCount;
INSTANTIATE_TEST_SUITE_P(Row, PostgresWriteFaults, ::testing::Range<size_t>(0, kOAuthServerWrites));

TEST_P(PostgresWriteFaults, EveryStatementAndCommitOfTheWrite) {
  const OAuthServerWrites writes;
  ASSERT_EQ(writes.rows().size(), kOAuthServerWrites);
  RunEveryFault(writes.rows()[GetParam()]);
}

}  // namespace
}  // namespace keywarden::testing
