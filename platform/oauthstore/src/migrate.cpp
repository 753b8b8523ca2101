// Copying a SQLite store into a PostgreSQL database, as one transaction.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db.h"
#include "schema.h"
#include "keywarden/paths.h"
#include "oauthstore/admin.h"

namespace KOVAOAUTHSERVER {
namespace {

using store::Connection;
using store::Statement;
using store::Status;

// Copies one table's rows (schema.h describes each table and its copy
// statements) and checks that as many arrived as SQLite holds.
Status CopyTable(Connection& from, Connection& to, const store::CopyStatements& table,
                 int64_t* copied) {
  *copied = 0;
  int64_t counted = 0;
  Status s = store::Count(from, table.count, &counted);
  if (!s.ok()) return s;
  Statement rows;
  s = from.Prepare(table.select, &rows);
  bool row = false;
  while (s.ok() && (s = rows.Step(&row)).ok() && row) {
    Statement insert;
    s = to.Prepare(table.insert, &insert);
    // A parameter left unbound is NULL.
    for (int i = 0; s.ok() && i < table.columns; ++i) {
      if (!rows.IsNull(i)) insert.Bind(i + 1, rows.TextView(i));
    }
    if (s.ok()) s = insert.Run();
    if (s.ok()) ++*copied;
  }
  if (!s.ok()) return s;
  int64_t landed = 0;
  s = store::Count(to, table.count, &landed);
  if (!s.ok()) return s;
  if (landed != counted || *copied != counted) {
    return store::Fail(kErrDatabase, store::ErrorText(kErrDatabase) + ": " +
                                         std::string(table.table) + " holds " +
                                         std::to_string(counted) + " rows in SQLite but " +
                                         std::to_string(landed) + " arrived");
  }
  return {};
}

}  // namespace

bool MigrateToPostgres(const std::string& target, const std::string* password,
                       std::vector<MigratedTable>* counts, std::string* error) {
  counts->clear();
  store::DatabaseChoice current;
  store::Status s = store::ReadDatabaseChoice(&current);
  if (s.ok() && current.engine == store::Engine::kPostgres) {
    *error = std::string("the store is already in PostgreSQL (") + keywarden::kDatabaseConfigPath +
             ")";
    return false;
  }
  std::unique_ptr<Connection> from;
  if (s.ok()) s = store::OpenSqliteReadOnly(keywarden::kDatabasePath, &from);
  // The password file is written before connecting, since libpq reads it
  // then; it takes effect for the store only with etc/oauth.database, which
  // is written last, after the commit.
  store::DatabaseChoice choice;
  std::string conninfo;
  if (s.ok() && !ParsePostgresTarget(target, &conninfo, error)) return false;
  if (s.ok() && password != nullptr &&
      !WritePostgresPassword(*password, error)) {
    return false;
  }
  choice.engine = store::Engine::kPostgres;
  choice.conninfo = conninfo;
  if (password != nullptr) choice.passfile = keywarden::kDatabasePassfilePath;
  std::unique_ptr<Connection> to;
  if (s.ok()) s = store::OpenPostgres(choice, &to);
  if (s.ok()) {
    // SQLite's read transaction holds one snapshot of the source for the
    // whole copy; PostgreSQL's write transaction makes the copy all or
    // nothing.
    s = from->Exec("BEGIN", false);
    store::Transaction tx(*to);
    if (s.ok()) s = tx.Begin();
    for (const store::CopyStatements& table : store::CopiedTables()) {
      if (!s.ok()) break;
      int64_t existing = 0;
      s = store::Count(*to, table.count, &existing);
      if (s.ok() && existing != 0) {
        s = store::Fail(kErrDatabase, "the target database already holds rows in " +
                                          std::string(table.table) +
                                          "; migrate copies into an empty store only");
      }
    }
    for (const store::CopyStatements& table : store::CopiedTables()) {
      if (!s.ok()) break;
      int64_t copied = 0;
      s = CopyTable(*from, *to, table, &copied);
      if (s.ok()) counts->push_back(MigratedTable{std::string(table.table), copied});
    }
    for (const std::string& sql : store::FollowIdStatements()) {
      if (!s.ok()) break;
      s = store::Run(*to, sql);
    }
    if (s.ok()) s = tx.Commit();
    from->Rollback();
  }
  if (!s.ok()) {
    counts->clear();
    *error = s.message;
    return false;
  }
  return ChoosePostgres(target, nullptr, error);
}

}  // namespace KOVAOAUTHSERVER
