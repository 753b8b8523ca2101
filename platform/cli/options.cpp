#include "options.h"

namespace keywarden::cli {

bool IsHelp(std::string_view arg) { return arg == "-h" || arg == "--help"; }

std::vector<std::string> SplitOptions(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    size_t eq = arg.find('=');
    if (arg.size() > 2 && arg.substr(0, 2) == "--" && eq != std::string_view::npos && eq > 2) {
      args.emplace_back(arg.substr(0, eq));
      args.emplace_back(arg.substr(eq + 1));
    } else {
      args.emplace_back(arg);
    }
  }
  return args;
}

}  // namespace keywarden::cli
