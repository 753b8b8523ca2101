// keywarden issue-token: the OAuth server's side, one token for an enabled
// client through the store.
#include <json/writer.h>

#include <cstdint>
#include <limits>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/decimal.h"
#include "commands.h"
#include "oauth_db.h"
#include "options.h"

namespace keywarden::cli {
namespace {

constexpr char kIssueUsage[] =
    "usage: keywarden issue-token (--client-id CID | --id N) --username NAME --scope SCOPE\n"
    "                             [--flow-type T] [--state S] [--ip ADDR]\n";

constexpr char kIssueHelp[] =
    "Issues one access token and refresh token for an enabled client, living\n"
    "token_expired seconds (the settings), and prints them as JSON once: the store\n"
    "keeps only their digests.\n"
    "\n"
    "  --client-id CID  the client's OAuth identifier (client_id)\n"
    "  --id N           or the client's numeric id, as the client listing shows it\n"
    "  --username NAME  the user the token is issued to\n"
    "  --scope SCOPE    the scope it grants\n"
    "  --flow-type T    recorded with the token (default manual)\n"
    "  --state S        recorded with the token (default empty)\n"
    "  --ip ADDR        recorded with the token (default None)\n"
    "  -h, --help       this text\n"
    "\n"
    "Exit status: 0 issued, 1 refused or failed, 2 usage error.\n";

int Usage(const std::string& why) { return UsageError("issue-token", why, kIssueUsage); }

int Refuse(const std::string& why) { return CommandError("issue-token", why); }

int StoreError(const KOVAOAUTHSERVER::OAUTHDBBasic& table) {
  return Refuse("store error " + std::to_string(table.GetErrCode()) + ": " + table.GetErrMsg());
}

// What the command line asks for: the options given (the defaults stand for
// those not given) and the client's numeric id when --id names it.
struct IssueArgs {
  std::map<std::string, std::string> options = {
      {"--flow-type", "manual"}, {"--state", ""}, {"--ip", "None"}};
  std::map<std::string, bool> seen;
  int64_t id = 0;  // with --id
};

// Reads the command line into `*issue`. The exit status when the command
// ends here (help shown, or a usage error reported); nullopt to go on.
std::optional<int> ParseIssueArgs(int argc, char** argv, IssueArgs* issue) {
  std::vector<std::string> args = SplitOptions(argc, argv);
  const char* const kKnown[] = {"--client-id", "--id",    "--username", "--scope",
                                "--flow-type", "--state", "--ip"};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (IsHelp(option)) {
      std::printf("%s\n%s", kIssueUsage, kIssueHelp);
      return kExitOk;
    }
    bool known = false;
    for (const char* k : kKnown) known = known || option == k;
    if (!known) return Usage("unknown option '" + option + "'");
    if (issue->seen[option]) return Usage(option + " given twice");
    if (i + 1 >= args.size()) return Usage(option + " needs a value");
    issue->seen[option] = true;
    issue->options[option] = args[++i];
  }
  if (issue->seen["--client-id"] == issue->seen["--id"]) {
    return Usage("give one of --client-id and --id");
  }
  for (const char* required : {"--username", "--scope"}) {
    if (!issue->seen[required]) return Usage(std::string(required) + " is required");
  }
  if (issue->seen["--id"] &&
      !base::ParseDecimal(issue->options["--id"], 1,
                                   std::numeric_limits<int64_t>::max(), &issue->id)) {
    return Usage("--id takes a client's numeric id, 1 or more");
  }
  return std::nullopt;
}

// The enabled client the command line names, into `*client`. The client is
// looked up first, so that an unknown and a disabled client get different
// answers; the store's issue checks it again in its own transaction. The
// exit status when it is unknown, disabled or cannot be read; nullopt to go
// on.
std::optional<int> FindEnabledClient(IssueArgs& issue, Json::Value* client) {
  KOVAOAUTHSERVER::OAUTHDBClientInfo clients("oauth_clientInfo");
  Json::Value found(Json::arrayValue);
  const bool by_id = issue.seen["--id"];
  const bool read = by_id ? clients.Get(issue.id, &found)
                          : clients.Get(issue.options["--client-id"], &found);
  if (!read) return StoreError(clients);
  if (found.empty()) {
    return Refuse((by_id ? "no client has the id " + issue.options["--id"]
                         : "no client has the client_id " + issue.options["--client-id"]) +
                  "; keywarden call KOVA.OAUTH.Client 1 list shows the ids of the clients");
  }
  *client = found[0];
  if ((*client)["enable"].asInt() != 1) {
    std::string number = std::to_string((*client)["id"].asInt64());
    return Refuse("the client " + number + " (" + (*client)["display_name"].asString() +
                  ") is disabled; keywarden call KOVA.OAUTH.Client 1 enable id=" + number +
                  " enables it");
  }
  return std::nullopt;
}

}  // namespace

int RunIssueToken(int argc, char** argv) {
  IssueArgs issue;
  if (std::optional<int> done = ParseIssueArgs(argc, argv, &issue)) return *done;
  Json::Value client;
  if (std::optional<int> refused = FindEnabledClient(issue, &client)) return *refused;

  std::map<std::string, std::string>& options = issue.options;
  KOVAOAUTHSERVER::OAUTHDBToken tokens("oauth_token");
  Json::Value out;
  if (!tokens.Issue(client["client_id"].asString(), options["--username"], options["--scope"],
                    options["--flow-type"], options["--state"], options["--ip"], out)) {
    return StoreError(tokens);
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  std::string text = Json::writeString(builder, out);
  std::printf("%s\n", text.c_str());
  return std::fflush(stdout) == 0 ? kExitOk : kExitError;
}

}  // namespace keywarden::cli
