/*
 * Keeps the outcome of a table object's last operation as a code and a message, which Finish sets
 * together and turns into the bool that the operation returns.
 */
#include "oauth_db.h"

#include <utility>

namespace KOVAOAUTHSERVER {

OAUTHDBBasic::OAUTHDBBasic(const std::string& table) : table_(table) {}
OAUTHDBBasic::~OAUTHDBBasic() = default;

int OAUTHDBBasic::GetErrCode() const { return err_code_; }
std::string OAUTHDBBasic::GetErrMsg() const { return err_msg_; }

void OAUTHDBBasic::SetError(int code, std::string message) {
  err_code_ = code;
  err_msg_ = std::move(message);
}

void OAUTHDBBasic::ClearError() {
  err_code_ = kErrNone;
  err_msg_.clear();
}

bool OAUTHDBBasic::Finish(int code, std::string message) {
  // Success also clears an earlier error and ignores message.
  if (code == kErrNone) {
    ClearError();
    return true;
  }
  SetError(code, std::move(message));
  return false;
}

}  // namespace KOVAOAUTHSERVER
