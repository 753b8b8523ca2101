// keywarden issue-token: the OAuth server's side, one token for an enabled
// client through the store.
#include <json/writer.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "commands.h"
#include "oauth_db.h"

namespace keywarden::cli {
namespace {

constexpr char kIssueUsage[] =
    "usage: keywarden issue-token --client-id CID --username NAME --scope SCOPE\n"
    "                             [--flow-type T] [--state S] [--ip ADDR]\n";

int Usage(const std::string& why) {
  std::fprintf(stderr, "issue-token: %s\n%s", why.c_str(), kIssueUsage);
  return kExitUsage;
}

}  // namespace

int RunIssueToken(int argc, char** argv) {
  // Options and their values; the defaults stand for those not given.
  std::map<std::string, std::string> options = {
      {"--flow-type", "manual"}, {"--state", ""}, {"--ip", "None"}};
  const char* const kKnown[] = {"--client-id", "--username", "--scope",
                                "--flow-type", "--state",    "--ip"};
  std::map<std::string, bool> seen;
  for (int i = 0; i < argc; ++i) {
    std::string option = argv[i];
    bool known = false;
    for (const char* k : kKnown) known = known || option == k;
    if (!known) return Usage("unknown option '" + option + "'");
    if (seen[option]) return Usage(option + " given twice");
    if (i + 1 >= argc) return Usage(option + " needs a value");
    seen[option] = true;
    options[option] = argv[++i];
  }
  for (const char* required : {"--client-id", "--username", "--scope"}) {
    if (!seen[required]) return Usage(std::string(required) + " is required");
  }

  KOVAOAUTHSERVER::OAUTHDBToken tokens("oauth_token");
  Json::Value out;
  if (!tokens.Issue(options["--client-id"], options["--username"], options["--scope"],
                    options["--flow-type"], options["--state"], options["--ip"], out)) {
    std::fprintf(stderr, "issue-token: store error %d: %s\n", tokens.GetErrCode(),
                 tokens.GetErrMsg().c_str());
    return kExitError;
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  std::string text = Json::writeString(builder, out);
  std::printf("%s\n", text.c_str());
  return std::fflush(stdout) == 0 ? kExitOk : kExitError;
}

}  // namespace keywarden::cli
