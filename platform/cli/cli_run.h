// Runs the built `keywarden` for the command-line tests, as a user would:
// its own process, its exit status and both output streams.
#pragma once

#include <string>
#include <vector>

namespace keywarden::testing {

struct Outcome {
  int status = -1;  // exit status; -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs the build's bin/keywarden with `args`, `input` on its standard input
// (which then ends), collecting standard output and standard error whole.
Outcome Keywarden(const std::vector<std::string>& args, const std::string& input = "");

// Runs it with its standard output on a pseudo-terminal; returns the exit
// status (-1 when it did not exit normally) and what it wrote there, with
// the terminal's CR LF line ends turned back into LF.
int KeywardenOnTerminal(const std::vector<std::string>& args, std::string* out);

}  // namespace keywarden::testing
