// keywarden: sets up the package root, calls the plug-in, issues tokens and
// runs the HTTP front.
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "serve.h"

namespace {

constexpr char kUsage[] =
    "usage: keywarden init [--reset-admin-key]\n"
    "       keywarden call API VERSION METHOD [NAME=VALUE ...]\n"
    "       keywarden issue-token --client-id CID --username NAME --scope SCOPE\n"
    "                             [--flow-type T] [--state S] [--ip ADDR]\n"
    "       keywarden serve [--listen ADDR:PORT] [--workers N] [--issuer URL]\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace keywarden::cli;
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  const char* command = argv[1];
  int rest_argc = argc - 2;
  char** rest_argv = argv + 2;
  if (std::strcmp(command, "init") == 0) return RunInit(rest_argc, rest_argv);
  if (std::strcmp(command, "call") == 0) return RunCall(rest_argc, rest_argv);
  if (std::strcmp(command, "issue-token") == 0) return RunIssueToken(rest_argc, rest_argv);
  if (std::strcmp(command, "serve") == 0) return RunServe(rest_argc, rest_argv);
  if (std::strcmp(command, "worker") == 0) return RunWorker(rest_argc, rest_argv);
  if (std::strcmp(command, "help") == 0 || std::strcmp(command, "--help") == 0) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  std::fprintf(stderr, "keywarden: unknown command '%s'\n", command);
  std::fputs(kUsage, stderr);
  return kExitUsage;
}
