// Account sign-in through PAM (Linux-PAM), service "keywarden": the
// appliance's own accounts sign in with the stack that the administrator set
// up for that service.
//
// Under `keywarden serve` the check runs in the root-side password helper
// (pamhelper/pamhelper.h), which this process reaches through the door that
// the supervisor recorded; the worker itself reads no password database.
// Without a door (a test calling the endpoints in process) PAM runs here.
//
// The stack is read from the package root's etc/pam.d/keywarden when that
// file exists (pam_start_confdir: includes and substacks with relative names
// are then looked up in that folder too, so the default stack names the
// system's files by absolute path), else from the system's PAM configuration.
//
// Threads: one call at a time per thread; PAM handles are not shared.
#pragma once

#include <string>

namespace keywarden::authserver {

inline constexpr char kPamService[] = "keywarden";

enum class PamOutcome {
  kAccepted,     // authenticated and the account may sign in now
  kRejected,     // wrong password, unknown user, account locked or expired, ...
  kUnavailable,  // PAM could not run the stack (missing module, broken file)
};

struct PamResult {
  PamOutcome outcome = PamOutcome::kUnavailable;
  std::string username;  // when accepted: the user name that signed in
  std::string detail;    // PAM's text for the outcome, for the system log; never the password
};

// Runs the "auth" and then the "account" stack for `username` with
// `password`. `confdir` is the package's PAM folder for the in-process
// check (the helper opened its own when it started); when it holds no file
// named kPamService the system's configuration is used. The in-process check
// tells the modules the peer's address (PAM_RHOST) when known; the helper's
// narrow request carries only the name and the password. The conversation
// answers a hidden prompt with the password and a visible one with the user
// name, and nothing else. PAM's own delay after a failure is switched off:
// the caller throttles failures without holding a worker. An account whose
// password is right but which the account step refuses is kRejected; a
// helper that cannot be reached is kUnavailable. Nothing of the password is
// kept or logged here.
PamResult CheckPassword(const std::string& confdir, const std::string& username,
                        const std::string& password, const std::string& remote_addr);

// The default stack that `keywarden init` writes into the package root: the
// system's common-auth and common-account, by absolute path.
std::string DefaultPamStack();

}  // namespace keywarden::authserver
