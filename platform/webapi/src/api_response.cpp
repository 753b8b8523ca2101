#include "api_response.h"

#include "webapi/host.h"

namespace KOVA {

void APIResponse::SetSuccess(const Json::Value& data) {
  if (reply_count_++ > 0) return;  // the first reply stands
  success_ = true;
  // With output off the host writes nothing of its own: no envelope to make.
  if (output_enabled_) success_envelope_ = webapi::SuccessEnvelope(data);
}

void APIResponse::SetError(int code, const Json::Value& detail) {
  if (reply_count_++ > 0) return;
  success_ = false;
  code_ = code;
  detail_ = detail;
}

void APIResponse::SetEnableOutput(bool enable) { output_enabled_ = enable; }

}  // namespace KOVA
