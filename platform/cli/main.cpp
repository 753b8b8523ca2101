// keywarden: sets up the package root, calls the plug-in, issues tokens,
// manages the signing keys and runs the HTTP front.
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "options.h"
#include "root_owner.h"
#include "serve.h"

namespace {

// Compares the first argument with each command name in turn and hands the remaining arguments to
// the matching function, whose result becomes the process's exit status. Two rewrites or
// preparations come before that: "help COMMAND" is turned into the command's own help request, and
// some commands first change to the identity of the package root's owner.
constexpr char kUsage[] =
    "usage: keywarden init [--reset-admin-key] [--database TARGET [--password-stdin]]\n"
    "       keywarden call [--raw] [-o FILE] API VERSION METHOD [NAME=VALUE ...]\n"
    "       keywarden call --list\n"
    "       keywarden issue-token (--client-id CID | --id N) --username NAME --scope SCOPE\n"
    "                             [--flow-type T] [--state S] [--ip ADDR]\n"
    "       keywarden serve [--listen ADDR:PORT] [--workers N] [--issuer URL] [--user NAME]\n"
    "       keywarden migrate --to TARGET [--password-stdin]\n"
    "       keywarden keys (list | rotate)\n"
    "       keywarden COMMAND --help\n"
    "\n"
    "Options take their value as --name VALUE or --name=VALUE.\n"
    "Exit status: 0 success, 1 an error reply or a failure, 2 usage error,\n"
    "3 (call) no row serves the request.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace keywarden::cli;
  // Usage goes to standard error with status 2 here, but to standard output with status 0 when
  // help was asked for.
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  const char* command = argv[1];
  // Drops the program and command names: "keywarden keys list" has argc 3, so RunKeys gets a count
  // of 1 and "list" as argument 0.
  int rest_argc = argc - 2;
  char** rest_argv = argv + 2;
  // "keywarden help COMMAND" is "keywarden COMMAND --help".
  char help_flag[] = "--help";
  // The handlers take char**, which needs writable text, hence the array instead of a literal; the
  // null ends the list as in a real argv.
  char* help_argv[] = {help_flag, nullptr};
  // Exactly one word must follow: plain "help", or "help" with two or more words, falls through to
  // the general usage below.
  if (std::strcmp(command, "help") == 0 && argc == 3) {
    command = argv[2];
    rest_argc = 1;
    rest_argv = help_argv;
  }
  if (std::strcmp(command, "init") == 0) return RunInit(rest_argc, rest_argv);
  if (std::strcmp(command, "call") == 0) return RunCall(rest_argc, rest_argv);
  // The switch must precede the handlers, which open the store. init is not listed because it
  // switches by itself, after making the PAM stack with the rights it started with.
  if (std::strcmp(command, "issue-token") == 0 || std::strcmp(command, "migrate") == 0) {
    std::string error;
    if (!ActAsRootOwner(&error)) {
      std::fprintf(stderr, "%s: %s\n", command, error.c_str());
      return kExitError;
    }
  }
  if (std::strcmp(command, "issue-token") == 0) return RunIssueToken(rest_argc, rest_argv);
  if (std::strcmp(command, "serve") == 0) return RunServe(rest_argc, rest_argv);
  if (std::strcmp(command, "migrate") == 0) return RunMigrate(rest_argc, rest_argv);
  if (std::strcmp(command, "keys") == 0) return RunKeys(rest_argc, rest_argv);
  // Dispatched like the others, though kUsage does not list it.
  if (std::strcmp(command, "worker") == 0) return RunWorker(rest_argc, rest_argv);
  if (std::strcmp(command, "help") == 0 || IsHelp(command)) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  std::fprintf(stderr, "keywarden: unknown command '%s'\n", command);
  std::fputs(kUsage, stderr);
  return kExitUsage;
}
