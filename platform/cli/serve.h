// `keywarden serve` (the HTTP front's supervisor) and `keywarden worker` (one
// HTTP worker). Each takes the arguments after its own name and returns
// the process's exit status, as the other subcommands of commands.h do.
#pragma once

namespace keywarden::cli {

int RunServe(int argc, char** argv);
int RunWorker(int argc, char** argv);

}  // namespace keywarden::cli
