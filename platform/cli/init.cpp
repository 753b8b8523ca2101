// keywarden init: puts a package root into working order without touching
// anything that is already there (except the admin key on request).
#include <fcntl.h>
#include <json/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/errno_text.h"
#include "authserver/pam_signin.h"
#include "authserver/signing_keys.h"
#include "base/fd.h"
#include "base/file.h"
#include "commands.h"
#include "options.h"
#include "root_owner.h"
#include "self_signed.h"
#include "keywarden/paths.h"
#include "oauthstore/admin.h"
#include "webapi/admin_key.h"

namespace keywarden::cli {
namespace {

namespace fs = std::filesystem;

constexpr char kInitUsage[] =
    "usage: keywarden init [--reset-admin-key] [--database TARGET [--password-stdin]]\n";

constexpr char kInitHelp[] =
    "Puts the package root into working order: etc/ (0700), the default settings,\n"
    "the database, the first ID token signing key (in the store), the sign-in PAM\n"
    "stack, a self-signed TLS certificate in etc/tls/ (when there is none) and the\n"
    "admin key. Safe to run again: it keeps everything that is there. A new admin\n"
    "key is printed once; only its digest is stored.\n"
    "\n"
    "  --reset-admin-key  replace the admin key with a new one (a running server\n"
    "                     picks it up within a second)\n"
    "  --database TARGET  keep the store in a PostgreSQL database instead of the\n"
    "                     SQLite file etc/oauth.db: TARGET is a postgresql:// URI,\n"
    "                     a libpq connection string or a libpq service name, and\n"
    "                     never holds the password (it would show in the process\n"
    "                     list). Several servers may share one database. Kept in\n"
    "                     etc/oauth.database; an existing SQLite store moves with\n"
    "                     keywarden migrate --to TARGET instead\n"
    "  --password-stdin   read the database password from the first line of\n"
    "                     standard input into etc/oauth.pgpass (mode 0600);\n"
    "                     otherwise libpq's own password file (~/.pgpass) or\n"
    "                     service file serves\n"
    "  -h, --help         this text\n"
    "\n"
    "Exit status: 0 done, 1 failed, 2 usage error.\n";

bool Exists(const char* path) {
  struct stat st {};
  return lstat(path, &st) == 0;
}

bool MakeEtc(std::string* error) {
  std::error_code ec;
  fs::create_directories(kTargetDir, ec);
  if (ec) {
    *error = std::string("cannot create ") + kTargetDir + ": " + ec.message();
    return false;
  }
  if (mkdir(kEtcDir, 0700) == 0) {
    chmod(kEtcDir, 0700);  // the umask may have taken bits away; it adds none
    std::printf("created %s (mode 0700)\n", kEtcDir);
    return true;
  }
  if (errno == EEXIST && fs::is_directory(kEtcDir, ec)) return true;
  *error = base::ErrnoText(std::string("cannot create ") + kEtcDir);
  return false;
}

bool MakeSettings(std::string* error) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  std::string text = Json::writeString(builder, KOVAOAUTHSERVER::DefaultSettings()) + "\n";
  bool created = false;
  if (!base::CreateFileOnce(kSettingsPath, text, &created, error)) return false;
  std::printf(created ? "wrote the default settings to %s\n" : "kept the settings in %s\n",
              kSettingsPath);
  return true;
}

bool MakeDatabase(std::string* error) {
  if (KOVAOAUTHSERVER::UsesPostgres()) {
    if (!KOVAOAUTHSERVER::CreateChosenDatabase(error)) return false;
    std::printf("checked the store's tables in the PostgreSQL database of %s\n",
                kDatabaseConfigPath);
    return true;
  }
  bool existed = Exists(kDatabasePath);
  if (!KOVAOAUTHSERVER::CreateDatabase(kDatabasePath, error)) return false;
  std::printf(existed ? "checked the database %s\n" : "created the database %s\n",
              kDatabasePath);
  return true;
}

// Points the package root at the PostgreSQL database `target`, with the
// password from standard input when `password_stdin`. Refuses to move a
// root that already has a store of its own elsewhere.
bool ChooseDatabase(const std::string& target, bool password_stdin, std::string* error) {
  std::string current;
  const bool chosen = base::ReadFile(kDatabaseConfigPath, &current);
  if (!chosen && Exists(kDatabasePath)) {
    *error = std::string("the store is in ") + kDatabasePath +
             "; keywarden migrate --to TARGET copies it into a PostgreSQL database";
    return false;
  }
  std::string password;
  if (password_stdin) {
    if (!ReadPasswordLine(&password, error)) return false;
  }
  return KOVAOAUTHSERVER::ChoosePostgres(target, password_stdin ? &password : nullptr, error);
}

// The sign-in page's PAM stack: the system's accounts, until the
// administrator writes a stack of their own there. The folder is root's
// (the password helper runs only a stack that nobody else could have
// written), also when etc/ has been handed over to the service account: it
// is reached through descriptors opened without following a link, so a
// link that the account put in etc/ leads nowhere.
bool MakePamStack(std::string* error) {
  base::UniqueFd etc(open(kEtcDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!etc.valid()) {
    *error = base::ErrnoText(std::string("cannot open ") + kEtcDir);
    return false;
  }
  if (mkdirat(etc.get(), "pam.d", 0700) != 0 && errno != EEXIST) {
    *error = base::ErrnoText(std::string("cannot create ") + kPamConfDir);
    return false;
  }
  base::UniqueFd dir(openat(etc.get(), "pam.d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!dir.valid() || fstat(dir.get(), &st) != 0) {
    *error = std::string(kPamConfDir) + " is not a folder (a symbolic link or another file is in "
                                        "its place); remove it and run keywarden init again";
    return false;
  }
  if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *error = std::string(kPamConfDir) + " must belong to " + (geteuid() == 0 ? "root" : "you") +
             " and be writable by nobody else, or sign-in will not use it; remove it and run "
             "keywarden init again";
    return false;
  }
  // The file by way of the folder's descriptor: the folder checked above.
  const std::string via_fd = "/proc/self/fd/" + std::to_string(dir.get()) + "/" +
                             keywarden::authserver::kPamService;
  const std::string path = std::string(kPamConfDir) + "/" + keywarden::authserver::kPamService;
  bool created = false;
  if (!base::CreateFileOnce(via_fd, keywarden::authserver::DefaultPamStack(), &created, error)) {
    return false;
  }
  std::printf(created ? "wrote the sign-in PAM stack %s\n" : "kept the sign-in PAM stack %s\n",
              path.c_str());
  return true;
}

// The first signing key of ID tokens, unless the store has one.
bool MakeSigningKey(std::string* error) {
  std::string kid;
  bool added = false;
  if (!authserver::CreateSigningKey(false, &kid, &added, error)) return false;
  if (added) {
    std::printf("made the ID token signing key %s (keywarden keys rotate replaces it)\n",
                kid.c_str());
  } else {
    std::printf("kept the ID token signing key (keywarden keys list shows it)\n");
  }
  return true;
}

// The TLS certificate and key: a self-signed pair when neither exists. One
// without the other is refused rather than completed, since either could be
// the administrator's.
bool MakeTls(std::string* error) {
  if (mkdir(kTlsDir, 0700) != 0 && errno != EEXIST) {
    *error = base::ErrnoText(std::string("cannot create ") + kTlsDir);
    return false;
  }
  const bool has_cert = Exists(kTlsCertPath);
  const bool has_key = Exists(kTlsKeyPath);
  if (has_cert && has_key) {
    std::printf("kept the TLS certificate %s\n", kTlsCertPath);
    return true;
  }
  if (has_cert || has_key) {
    *error = std::string(has_cert ? kTlsCertPath : kTlsKeyPath) + " is there without " +
             (has_cert ? kTlsKeyPath : kTlsCertPath) +
             "; put the missing one beside it, or remove both for a new self-signed pair";
    return false;
  }
  std::string cert, key;
  const CertificateNames names = HostNames();
  if (!MakeSelfSigned(names, &cert, &key, error)) return false;
  bool created = false;
  if (!base::CreateFileOnce(kTlsKeyPath, key, &created, error)) return false;
  explicit_bzero(key.data(), key.size());
  if (!base::CreateFileOnce(kTlsCertPath, cert, &created, error)) {
    unlink(kTlsKeyPath);  // made just now: without its certificate it is of no use
    return false;
  }
  std::string shown;
  for (const std::string& n : names.dns) shown += " " + n;
  for (const std::string& n : names.ips) shown += " " + n;
  std::printf("wrote a self-signed TLS certificate %s and its key %s (mode 0600) for%s\n",
              kTlsCertPath, kTlsKeyPath, shown.c_str());
  return true;
}

bool MakeAdminKey(bool reset, std::string* error) {
  bool exists = webapi::AdminKeyExists(kWebapiSettingsPath);
  if (exists && !reset) {
    std::printf("an admin key exists (keywarden init --reset-admin-key replaces it)\n");
    return true;
  }
  if (!exists && !reset && Exists(kWebapiSettingsPath)) {
    *error = std::string(kWebapiSettingsPath) +
             " holds no valid admin key; keywarden init --reset-admin-key makes a new one";
    return false;
  }
  std::string key;
  if (!webapi::CreateAdminKey(kWebapiSettingsPath, &key, error)) return false;
  std::printf("%s It is shown only now and cannot be shown again; keep it safe:\n%s\n",
              exists ? "Replaced the admin key." : "Created the admin key.", key.c_str());
  if (exists) {
    std::printf("A running server picks up the new key within a second; the old key stops "
                "working then.\n");
  }
  return true;
}

}  // namespace

int RunInit(int argc, char** argv) {
  bool reset = false;
  bool password_stdin = false;
  std::string database;
  const std::vector<std::string> args = SplitOptions(argc, argv);
  for (size_t i = 0; i < args.size(); ++i) {
    if (IsHelp(args[i])) {
      std::printf("%s\n%s", kInitUsage, kInitHelp);
      return kExitOk;
    }
    if (args[i] == "--reset-admin-key") {
      reset = true;
    } else if (args[i] == "--database" && i + 1 < args.size() && !args[i + 1].empty()) {
      database = args[++i];
    } else if (args[i] == "--password-stdin") {
      password_stdin = true;
    } else {
      return UsageError("init", "unknown option '" + args[i] + "'", kInitUsage);
    }
  }
  if (password_stdin && database.empty()) {
    return UsageError("init", "--password-stdin goes with --database", kInitUsage);
  }
  // The PAM stack with this process's rights (root's, for the service);
  // everything else in etc/ as the owner of etc/, who may be the service
  // account by now.
  std::string error;
  if (!MakeEtc(&error) || !MakePamStack(&error) || !ActAsRootOwner(&error) ||
      !MakeSettings(&error) ||
      (!database.empty() && !ChooseDatabase(database, password_stdin, &error)) ||
      !MakeDatabase(&error) || !MakeSigningKey(&error) || !MakeTls(&error) ||
      !MakeAdminKey(reset, &error)) {
    std::fflush(stdout);
    return CommandError("init", error);
  }
  return kExitOk;
}

}  // namespace keywarden::cli
