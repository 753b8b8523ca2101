// One PAM run: "auth" then "account" of the service "keywarden".
#include <security/pam_appl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "pamhelper/pamhelper.h"

namespace keywarden::pamhelper {
namespace {

struct Answers {
  const std::string* name;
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

// Answers a hidden prompt with the password and a visible one with the name,
// and nothing else.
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
        text = answers->name;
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

// Replaces PAM's wait after a failed attempt, which would hold the caller;
// failures are throttled where the sign-in is answered.
void NoDelay(int, unsigned, void*) {}

// A stack that cannot be loaded or run is unavailable; any other failure
// refuses, PAM_SYSTEM_ERR included: modules such as pam_exec answer a failed
// check with it.
bool StackBroken(int rc) {
  switch (rc) {
    case PAM_OPEN_ERR:
    case PAM_SYMBOL_ERR:
    case PAM_SERVICE_ERR:
    case PAM_BUF_ERR:
    case PAM_ABORT:
      return true;
    default:
      return false;
  }
}

}  // namespace

Verdict RunPam(int confdir_fd, const std::string& name, const std::string& password,
               const std::string& remote_addr, std::string* detail) {
  Answers answers{&name, &password};
  const pam_conv conversation{&Converse, &answers};
  pam_handle_t* pamh = nullptr;
  // The folder by its descriptor: PAM opens "/proc/self/fd/N/keywarden",
  // which is the file in the folder opened earlier whatever has been renamed
  // since. Includes with absolute paths are unaffected.
  const std::string confdir = confdir_fd >= 0 ? "/proc/self/fd/" + std::to_string(confdir_fd) : "";
  int rc = confdir.empty()
               ? pam_start(kPamService, name.c_str(), &conversation, &pamh)
               : pam_start_confdir(kPamService, name.c_str(), &conversation, confdir.c_str(), &pamh);
  if (rc != PAM_SUCCESS) {
    *detail = std::string("PAM cannot start: ") + pam_strerror(pamh, rc);
    if (pamh != nullptr) pam_end(pamh, rc);
    return Verdict::kUnavailable;
  }
  void (*no_delay)(int, unsigned, void*) = &NoDelay;
  rc = pam_set_item(pamh, PAM_FAIL_DELAY, reinterpret_cast<const void*>(no_delay));
  if (rc == PAM_SUCCESS && !remote_addr.empty()) rc = pam_set_item(pamh, PAM_RHOST, remote_addr.c_str());
  if (rc == PAM_SUCCESS) rc = pam_authenticate(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  Verdict verdict;
  if (rc != PAM_SUCCESS) {
    verdict = StackBroken(rc) ? Verdict::kUnavailable : Verdict::kRefused;
  } else {
    rc = pam_acct_mgmt(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    verdict = rc == PAM_SUCCESS ? Verdict::kAccepted
              : StackBroken(rc) ? Verdict::kUnavailable
                                : Verdict::kUnusable;
  }
  *detail = pam_strerror(pamh, rc);
  pam_end(pamh, rc);
  return verdict;
}

}  // namespace keywarden::pamhelper
