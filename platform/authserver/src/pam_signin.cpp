#include "authserver/pam_signin.h"

#include <security/pam_appl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace keywarden::authserver {
namespace {

struct Answers {
  const std::string* username;
  const std::string* password;
};

void FreeReplies(pam_response* replies, int count) {
  for (int i = 0; i < count; ++i) {
    if (replies[i].resp != nullptr) {
      explicit_bzero(replies[i].resp, std::strlen(replies[i].resp));
      std::free(replies[i].resp);
    }
  }
  std::free(replies);
}

int Converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  const Answers* answers = static_cast<const Answers*>(data);
  auto* replies =
      static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const std::string* text = nullptr;
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        text = answers->password;
        break;
      case PAM_PROMPT_ECHO_ON:
        text = answers->username;
        break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        break;
      default:
        FreeReplies(replies, count);
        return PAM_CONV_ERR;
    }
    if (text != nullptr && (replies[i].resp = strdup(text->c_str())) == nullptr) {
      FreeReplies(replies, count);
      return PAM_BUF_ERR;
    }
  }
  *responses = replies;
  return PAM_SUCCESS;
}

// Replaces PAM's wait after a failed attempt, which would hold the worker.
void NoDelay(int, unsigned, void*) {}

bool HasStack(const std::string& confdir) {
  struct stat st {};
  return !confdir.empty() && stat((confdir + "/" + kPamService).c_str(), &st) == 0 &&
         S_ISREG(st.st_mode);
}

// A stack that cannot be loaded or run is unavailable; any other failure
// refuses the user, PAM_SYSTEM_ERR included: modules such as pam_exec answer
// a failed check with it.
PamOutcome OutcomeOf(int rc) {
  switch (rc) {
    case PAM_SUCCESS:
      return PamOutcome::kAccepted;
    case PAM_OPEN_ERR:
    case PAM_SYMBOL_ERR:
    case PAM_SERVICE_ERR:
    case PAM_BUF_ERR:
    case PAM_ABORT:
      return PamOutcome::kUnavailable;
    default:
      return PamOutcome::kRejected;
  }
}

}  // namespace

PamResult CheckPassword(const std::string& confdir, const std::string& username,
                        const std::string& password, const std::string& remote_addr) {
  PamResult result;
  Answers answers{&username, &password};
  const pam_conv conversation{&Converse, &answers};
  pam_handle_t* pamh = nullptr;
  int rc = HasStack(confdir) ? pam_start_confdir(kPamService, username.c_str(), &conversation,
                                                 confdir.c_str(), &pamh)
                             : pam_start(kPamService, username.c_str(), &conversation, &pamh);
  if (rc != PAM_SUCCESS) {
    result.detail = std::string("PAM cannot start: ") + pam_strerror(pamh, rc);
    if (pamh != nullptr) pam_end(pamh, rc);
    return result;
  }
  void (*no_delay)(int, unsigned, void*) = &NoDelay;
  rc = pam_set_item(pamh, PAM_FAIL_DELAY, reinterpret_cast<const void*>(no_delay));
  if (rc == PAM_SUCCESS && !remote_addr.empty())
    rc = pam_set_item(pamh, PAM_RHOST, remote_addr.c_str());
  if (rc == PAM_SUCCESS) rc = pam_authenticate(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  result.outcome = OutcomeOf(rc);
  result.detail = pam_strerror(pamh, rc);
  if (result.outcome == PamOutcome::kAccepted) {
    const void* item = nullptr;
    if (pam_get_item(pamh, PAM_USER, &item) == PAM_SUCCESS && item != nullptr &&
        *static_cast<const char*>(item) != '\0') {
      result.username = static_cast<const char*>(item);
    } else {
      result.username = username;
    }
  }
  pam_end(pamh, rc);
  return result;
}

std::string DefaultPamStack() {
  return "# PAM stack of the Keywarden sign-in page (service \"keywarden\").\n"
         "# The server reads this folder first and uses the system's /etc/pam.d only\n"
         "# when this file is missing. Name included files by absolute path: PAM\n"
         "# looks relative names up in this folder.\n"
         "auth     include  /etc/pam.d/common-auth\n"
         "account  include  /etc/pam.d/common-account\n";
}

}  // namespace keywarden::authserver
