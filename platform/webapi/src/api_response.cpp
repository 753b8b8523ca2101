#include "api_response.h"

namespace KOVA {

void APIResponse::SetSuccess(const Json::Value& data) {
  if (reply_count_++ > 0) return;  // the first reply stands
  success_ = true;
  data_ = data;
}

void APIResponse::SetError(int code, const Json::Value& detail) {
  if (reply_count_++ > 0) return;
  success_ = false;
  code_ = code;
  detail_ = detail;
}

void APIResponse::SetEnableOutput(bool enable) { output_enabled_ = enable; }

}  // namespace KOVA
