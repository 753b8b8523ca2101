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

}  // namespace keywarden::cli
