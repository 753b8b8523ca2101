// The store on PostgreSQL only: the schema in PostgreSQL's types.
#include <string>
#include <vector>

#include "oauth_db.h"
#include "oauth_schema.h"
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

}  // namespace
}  // namespace KOVAOAUTHSERVER::testing
