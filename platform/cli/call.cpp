// keywarden call: one request dispatched in-process, as the server would.
#include <fcntl.h>
#include <json/writer.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/decimal.h"
#include "base/fd.h"
#include "base/strict_json.h"
#include "commands.h"
#include "front/request.h"
#include "oauthstore/request.h"
#include "options.h"
#include "root_owner.h"
#include "webapi/host.h"

namespace keywarden::cli {
namespace {

constexpr char kCallUsage[] =
    "usage: keywarden call [--raw] [-o FILE] API VERSION METHOD [NAME=VALUE ...]\n"
    "       keywarden call --list\n";

constexpr char kCallHelp[] =
    "Dispatches one request in-process through the loaded plug-ins, as the server\n"
    "would, and prints the reply.\n"
    "\n"
    "  --list             the api, version, method, HTTP verbs, parameters and reply\n"
    "                     of every row that the loaded plug-ins serve\n"
    "  --raw              the reply as the host makes it: the envelope on one line,\n"
    "                     an export with its header lines\n"
    "  -o, --output FILE  write the reply to FILE instead of standard output\n"
    "  -h, --help         this text\n"
    "\n"
    "Without --raw a reply is indented on a terminal and one line otherwise, and\n"
    "an export is the HTML document alone. Each VALUE is read as JSON where it is\n"
    "JSON (id=5 a number, id=[1,2] an array) and as text otherwise (scope=profile);\n"
    "client_id='\"123\"' is the text 123.\n"
    "\n"
    "Exit status: 0 success reply, 1 error reply, 2 usage error,\n"
    "3 no row serves API VERSION METHOD.\n"
    "Example: keywarden call KOVA.OAUTH.Log 1 list limit=10 substr=Revoke\n";

int Usage(const std::string& why) { return UsageError("call", why, kCallUsage); }

// A table cell: a '|' would end the cell early.
std::string Cell(const std::string& text) {
  std::string cell;
  for (char c : text) {
    if (c == '|') cell += '\\';
    cell += c;
  }
  return cell;
}

// A parameter that the row's handler does not read is dropped without a
// word by the handler (a misspelt `token=` for `access_token=` verifies the
// empty text), so name it, with the parameters the row does read.
void WarnUnread(const webapi::PluginHost& host, const ApiTableEntry& row,
                const Json::Value& params) {
  const ApiMethodDoc* doc = host.Doc(row);
  if (doc == nullptr) return;
  std::string known;
  for (const ApiParamDoc* p = doc->params; p->name != nullptr; ++p) {
    known += (known.empty() ? "" : ", ") + std::string(p->name);
  }
  for (const std::string& name : params.getMemberNames()) {
    bool read = false;
    for (const ApiParamDoc* p = doc->params; p->name != nullptr; ++p) read = read || name == p->name;
    if (read) continue;
    std::fprintf(stderr, "call: note: %s %s reads no parameter '%s' (%s%s)\n", row.api,
                 row.method, name.c_str(), known.empty() ? "it reads none" : "it reads ",
                 known.c_str());
  }
}

// The rows of the loaded tables as two Markdown tables: the methods with
// their verbs, parameters and reply, then the parameters one by one.
std::string ApiReference(const webapi::PluginHost& host) {
  std::string methods =
      "| api | version | method | HTTP | parameters | reply |\n"
      "|---|---|---|---|---|---|\n";
  std::string params =
      "| api | method | parameter | type | required | meaning |\n"
      "|---|---|---|---|---|---|\n";
  for (const webapi::PluginHost::DescribedRow& described : host.Rows()) {
    const ApiTableEntry& row = *described.row;
    std::string verbs = webapi::front::IsReadOnlyMethod(row.method) ? "GET, POST" : "POST";
    std::string list;
    std::string reply = "(not described)";
    if (described.doc != nullptr) {
      reply = described.doc->reply;
      for (const ApiParamDoc* p = described.doc->params; p->name != nullptr; ++p) {
        std::string required = p->required != 0 ? "required" : "optional";
        list += (list.empty() ? "" : "; ") + std::string("`") + p->name + "` " + p->type + ", " +
                required;
        params += "| " + Cell(row.api) + " | " + Cell(row.method) + " | `" + Cell(p->name) +
                  "` | " + Cell(p->type) + " | " + required + " | " + Cell(p->meaning) + " |\n";
      }
      if (list.empty()) list = "none";
    }
    methods += "| " + Cell(row.api) + " | " + std::to_string(row.version) + " | " +
               Cell(row.method) + " | " + verbs + " | " + Cell(list) + " | " + Cell(reply) + " |\n";
  }
  return methods + "\n" + params;
}


// What the command line asks for.
struct CallArgs {
  bool raw = false;
  bool list = false;
  std::string output;  // empty: standard output
  std::string api;
  int version = 0;
  std::string method;
  Json::Value params{Json::objectValue};
};

// Reads the command line into `*call`. The exit status when the command ends
// here (help shown, or a usage error reported); nullopt to go on.
std::optional<int> ParseCallArgs(int argc, char** argv, CallArgs* call) {
  std::vector<std::string> args = SplitOptions(argc, argv);
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (IsHelp(arg)) {
      std::printf("%s\n%s", kCallUsage, kCallHelp);
      return kExitOk;
    } else if (arg == "--raw") {
      call->raw = true;
    } else if (arg == "--list") {
      call->list = true;
    } else if (arg == "-o" || arg == "--output") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return Usage(arg + " needs a FILE");
      if (!call->output.empty()) return Usage(arg + " given twice");
      call->output = args[++i];
    } else if (!arg.empty() && arg[0] == '-' && positional.size() < 3) {
      return Usage("unknown option '" + arg + "'");
    } else {
      positional.push_back(arg);
    }
  }
  if (call->list) {
    if (!positional.empty() || call->raw || !call->output.empty()) {
      return Usage("--list takes no other argument");
    }
    return std::nullopt;
  }
  if (positional.size() < 3) return Usage("API, VERSION and METHOD are required");
  if (!base::ParseDecimal(positional[1], std::numeric_limits<int>::min(),
                          std::numeric_limits<int>::max(), &call->version)) {
    return Usage("bad VERSION '" + positional[1] + "'");
  }
  call->api = positional[0];
  call->method = positional[2];
  for (size_t i = 3; i < positional.size(); ++i) {
    const std::string& pair = positional[i];
    size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) {
      return Usage("parameter '" + pair + "' is not NAME=VALUE");
    }
    std::string name = pair.substr(0, eq);
    if (call->params.isMember(name)) return Usage("parameter '" + name + "' given twice");
    call->params[name] = webapi::DecodeParam(pair.substr(eq + 1));
  }
  return std::nullopt;
}

int Failed(const std::string& why) { return CommandError("call", why); }

// What is printed of a reply: an export's document alone unless --raw (the
// header block dropped), an envelope indented on a terminal and one line
// otherwise.
std::string ReplyText(const webapi::Reply& reply, const CallArgs& call) {
  std::string text = reply.body;
  if (reply.raw) {
    if (!call.raw) {
      // The document alone: what follows the header block's empty line.
      size_t end = text.find("\n\n");
      if (end != std::string::npos) text.erase(0, end + 2);
    }
    return text;
  }
  Json::Value envelope;
  std::string ignored;
  const bool pretty = !call.raw && call.output.empty() && isatty(STDOUT_FILENO) == 1;
  if (pretty && base::ParseStrictJson(reply.body, &envelope, &ignored)) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true;
    text = Json::writeString(builder, envelope);
  }
  return text + '\n';
}

// Writes `text` to standard output, or to the output file `out_fd` with a
// note of its size on standard error. False, reported, when it cannot.
bool WriteText(const std::string& text, const CallArgs& call, bool document_only,
               base::UniqueFd& out_fd) {
  if (call.output.empty()) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0;
  }
  if (!base::WriteAll(out_fd.get(), text) || !out_fd.Close()) {
    std::fprintf(stderr, "call: cannot write %s: %s\n", call.output.c_str(), std::strerror(errno));
    return false;
  }
  std::fprintf(stderr, "call: wrote %zu bytes to %s%s\n", text.size(), call.output.c_str(),
               document_only ? " (the document without its header lines)" : "");
  return true;
}

}  // namespace

int RunCall(int argc, char** argv) {
  CallArgs call;
  if (std::optional<int> done = ParseCallArgs(argc, argv, &call)) return *done;

  // The output file is the caller's: opened with the caller's rights,
  // before a root caller goes on as the package root's owner.
  base::UniqueFd out_fd;
  if (!call.output.empty()) {
    out_fd = base::UniqueFd(
        open(call.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out_fd.valid()) return Failed("cannot write " + call.output + ": " + std::strerror(errno));
  }
  std::string error;
  if (!ActAsRootOwner(&error)) return Failed(error);
  webapi::PluginHost host;
  if (!host.Load(webapi::DefaultPluginDirs(), &error)) return Failed(error);
  host.SetRequestHooks({KOVAOAUTHSERVER::BeginRequest, KOVAOAUTHSERVER::EndRequest});
  if (call.list) {
    std::string table = ApiReference(host);
    std::fwrite(table.data(), 1, table.size(), stdout);
    return std::fflush(stdout) == 0 ? kExitOk : kExitError;
  }

  const ApiTableEntry* row = host.Find(call.api, call.version, call.method);
  if (row != nullptr) WarnUnread(host, *row, call.params);
  // Without a row the host's own not-found reply is printed, as the server
  // would answer it.
  const webapi::Reply reply = row != nullptr
                                  ? host.Dispatch(*row, call.params)
                                  : host.Dispatch(call.api, call.version, call.method, call.params);
  if (!WriteText(ReplyText(reply, call), call, reply.raw && !call.raw, out_fd)) return kExitError;
  if (reply.http_status == 404) {
    std::fprintf(stderr,
                 "call: no row serves %s %d %s; keywarden call --list shows the rows\n",
                 call.api.c_str(), call.version, call.method.c_str());
    return kExitNotFound;
  }
  return reply.success ? kExitOk : kExitError;
}

}  // namespace keywarden::cli
