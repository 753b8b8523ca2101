// The subcommands of `keywarden`. Each takes the arguments after its own name
// and returns the process's exit status; usage errors return kExitUsage after
// writing the reason to standard error.
#pragma once

namespace keywarden::cli {

// Exit statuses, the same for every command (the README's table).
inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 1;     // an error reply, or the command failed
inline constexpr int kExitUsage = 2;     // bad usage: nothing was done
inline constexpr int kExitNotFound = 3;  // call: no row serves the api, version and method

int RunInit(int argc, char** argv);
int RunCall(int argc, char** argv);
int RunIssueToken(int argc, char** argv);
int RunMigrate(int argc, char** argv);
int RunKeys(int argc, char** argv);

}  // namespace keywarden::cli
