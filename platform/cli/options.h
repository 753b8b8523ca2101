// Command-line conventions shared by every subcommand of `keywarden`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace keywarden::cli {

// "-h" or "--help".
bool IsHelp(std::string_view arg);

// The arguments with each "--name=value" split into "--name" and "value", so
// that a command parses "--name value" alone. Arguments that do not begin
// with "--" are kept whole (a NAME=VALUE parameter of `call` included).
std::vector<std::string> SplitOptions(int argc, char** argv);

// Reports a usage error of `command` ("call", "issue-token", ...) on
// standard error: "COMMAND: WHY" (left out when `why` is empty), the
// command's usage lines and where its help is. Returns kExitUsage.
int UsageError(std::string_view command, std::string_view why, std::string_view usage);

// Reports that `command` failed: "COMMAND: WHY" on standard error. Returns
// kExitError.
int CommandError(std::string_view command, std::string_view why);

// The first line of standard input without its line end (a password given
// with --password-stdin). False, with `*error` set, when it cannot be read
// or is empty.
bool ReadPasswordLine(std::string* password, std::string* error);

}  // namespace keywarden::cli
