// keywarden migrate --to TARGET: moves the package root's store from its
// SQLite file into a PostgreSQL database.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/errno_text.h"
#include "commands.h"
#include "keywarden/paths.h"
#include "oauthstore/admin.h"
#include "options.h"

namespace keywarden::cli {
namespace {

constexpr char kMigrateUsage[] = "usage: keywarden migrate --to TARGET [--password-stdin]\n";
constexpr char kMigrateHelp[] =
    "Copies the store from the SQLite file etc/oauth.db into the PostgreSQL\n"
    "database TARGET (a postgresql:// URI, a libpq connection string or a\n"
    "service name, without the password) in one transaction, checks every\n"
    "table's row count, and then points the package root at it\n"
    "(etc/oauth.database). The SQLite file is left as it was. The target's\n"
    "store tables must be empty. Stop the servers first: writes after the copy\n"
    "began stay in the SQLite file.\n"
    "\n"
    "  --to TARGET        the PostgreSQL database\n"
    "  --password-stdin   read its password from the first line of standard\n"
    "                     input into etc/oauth.pgpass (mode 0600)\n"
    "  -h, --help         this text\n"
    "\n"
    "Exit status: 0 done, 1 failed, 2 usage error.\n";

}  // namespace

// Status 2 is kept for a bad command line and status 1 for a password or copy that failed. A help
// option wins as soon as the loop reaches it, but an unknown option before it has already ended
// the run.
int RunMigrate(int argc, char** argv) {
  std::string target;
  bool password_stdin = false;
  const std::vector<std::string> args = SplitOptions(argc, argv);
  for (size_t i = 0; i < args.size(); ++i) {
    if (IsHelp(args[i])) {
      std::printf("%s\n%s", kMigrateUsage, kMigrateHelp);
      return kExitOk;
    }
    // The value is consumed with ++i, so the loop does not read it again as an option. A --to that
    // comes last, or whose value is empty as in "--to=", falls through to the usage error below.
    if (args[i] == "--to" && i + 1 < args.size() && !args[i + 1].empty()) {
      target = args[++i];
    } else if (args[i] == "--password-stdin") {
      password_stdin = true;
    } else {
      return UsageError("migrate", "unknown option '" + args[i] + "'", kMigrateUsage);
    }
  }
  if (target.empty()) {
    return UsageError("migrate", "--to TARGET is required", kMigrateUsage);
  }
  std::string error;
  std::string password;
  // Standard input is read before the copy is called, so a missing password ends the command with
  // the store untouched.
  if (password_stdin && !ReadPasswordLine(&password, &error)) {
    return CommandError("migrate", error);
  }
  std::vector<KOVAOAUTHSERVER::MigratedTable> counts;
  // A null pointer tells "no password was given" apart from one that was read. The row counts are
  // printed only after the call has succeeded.
  if (!KOVAOAUTHSERVER::MigrateToPostgres(target, password_stdin ? &password : nullptr, &counts,
                                          &error)) {
    return CommandError("migrate", error);
  }
  for (const KOVAOAUTHSERVER::MigratedTable& t : counts) {
    // The cast makes the argument match %lld whatever integer type the count has.
    std::printf("copied %lld rows of %s\n", static_cast<long long>(t.rows), t.table.c_str());
  }
  std::printf("the store is now in PostgreSQL (%s); %s is left as it was\n", kDatabaseConfigPath,
              kDatabasePath);
  return kExitOk;
}

}  // namespace keywarden::cli
