/*
 * Gives the subcommands one way to take apart their arguments, to report errors and to read a
 * password. The two error reporters return the exit status, so a caller can report and leave in
 * one return statement.
 */
#include <unistd.h>

#include "options.h"

#include <cstdio>
#include <string>

#include "base/errno_text.h"
#include "commands.h"

namespace keywarden::cli {

bool IsHelp(std::string_view arg) { return arg == "-h" || arg == "--help"; }

std::vector<std::string> SplitOptions(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    size_t eq = arg.find('=');
    // Only the first '=' splits, so "--to=host=db" becomes "--to" and "host=db". The name needs at
    // least one character: in "--=x" the '=' is at index 2, and the argument stays whole.
    if (arg.size() > 2 && arg.substr(0, 2) == "--" && eq != std::string_view::npos && eq > 2) {
      args.emplace_back(arg.substr(0, eq));
      args.emplace_back(arg.substr(eq + 1));
    } else {
      args.emplace_back(arg);
    }
  }
  return args;
}

int UsageError(std::string_view command, std::string_view why, std::string_view usage) {
  const std::string name(command);
  std::string text;
  if (!why.empty()) text = name + ": " + std::string(why) + "\n";
  text += std::string(usage) + "(keywarden " + name + " --help explains)\n";
  std::fputs(text.c_str(), stderr);
  return kExitUsage;
}

int CommandError(std::string_view command, std::string_view why) {
  const std::string text = std::string(command) + ": " + std::string(why) + "\n";
  std::fputs(text.c_str(), stderr);
  return kExitError;
}

// The first line of standard input, without its line end.
bool ReadPasswordLine(std::string* password, std::string* error) {
  password->clear();
  char ch = 0;
  // One byte per read leaves whatever follows the first line unread on the descriptor. End of
  // input also ends the line.
  ssize_t n = 0;
  while ((n = ::read(STDIN_FILENO, &ch, 1)) == 1 && ch != '\n') password->push_back(ch);
  if (n < 0) {
    *error = base::ErrnoText("cannot read the password from standard input");
    return false;
  }
  // Drops the '\r' of a CRLF line end before the test for emptiness, so a bare "\r\n" counts as no
  // password.
  if (!password->empty() && password->back() == '\r') password->pop_back();
  if (password->empty()) {
    *error = "no password on standard input";
    return false;
  }
  return true;
}

}  // namespace keywarden::cli
