// The subcommands of `keywarden`. Each takes the arguments after its own name
// and returns the process's exit status; usage errors return kExitUsage after
// writing the reason to standard error.
#pragma once

namespace keywarden::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 1;  // the request was answered with an error
inline constexpr int kExitUsage = 2;  // bad usage, nothing serves the request, no plug-in

int RunInit(int argc, char** argv);
int RunCall(int argc, char** argv);
int RunIssueToken(int argc, char** argv);

}  // namespace keywarden::cli
