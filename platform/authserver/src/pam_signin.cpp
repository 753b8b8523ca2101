/*
 * Checks a user name and password through PAM and reduces the verdict to a PamOutcome.
 * CheckPassword asks through the worker door when there is one and otherwise runs PAM in this
 * process; both ways give a Verdict, which OutcomeOf maps.
 */
#include "authserver/pam_signin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"
#include "pamhelper/pamhelper.h"

namespace keywarden::authserver {
namespace {

namespace pamhelper = keywarden::pamhelper;

// Only kAccepted becomes an acceptance. A verdict that is neither that nor a refusal ends as
// kUnavailable, even a value outside the listed ones.
PamOutcome OutcomeOf(pamhelper::Verdict verdict) {
  switch (verdict) {
    case pamhelper::Verdict::kAccepted:
      return PamOutcome::kAccepted;
    case pamhelper::Verdict::kRefused:
    case pamhelper::Verdict::kUnusable:
      return PamOutcome::kRejected;
    case pamhelper::Verdict::kUnavailable:
    case pamhelper::Verdict::kMalformed:
      break;
  }
  return PamOutcome::kUnavailable;
}

// In process: the package's folder when it holds the stack file, else the
// system's configuration.
pamhelper::Verdict CheckHere(const std::string& confdir, const std::string& username,
                             const std::string& password, const std::string& remote_addr,
                             std::string* detail) {
  base::UniqueFd dir;
  struct stat st {};
  if (!confdir.empty() && stat((confdir + "/" + kPamService).c_str(), &st) == 0 &&
      S_ISREG(st.st_mode)) {
    dir = base::UniqueFd(open(confdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The stack file exists but its folder cannot be opened. Fail here, since going on would use
    // the system's configuration in place of the package's.
    if (!dir.valid()) {
      *detail = "cannot open " + confdir;
      return pamhelper::Verdict::kUnavailable;
    }
  }
  // The folder stays open for the whole call, because dir owns the descriptor until this function
  // returns.
  return pamhelper::RunPam(dir.get(), username, password, remote_addr, detail);
}

}  // namespace

PamResult CheckPassword(const std::string& confdir, const std::string& username,
                        const std::string& password, const std::string& remote_addr) {
  PamResult result;
  const int door = pamhelper::WorkerDoor();
  const pamhelper::Verdict verdict =
      door >= 0 ? pamhelper::Check(door, username, password, &result.detail)
                : CheckHere(confdir, username, password, remote_addr, &result.detail);
  result.outcome = OutcomeOf(verdict);
  // Unusable and refused share one outcome, so the detail is what keeps them apart.
  if (verdict == pamhelper::Verdict::kUnusable) result.detail = "account unusable: " + result.detail;
  if (result.outcome == PamOutcome::kAccepted) result.username = username;
  return result;
}

}  // namespace keywarden::authserver
