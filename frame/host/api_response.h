// KOVA::APIResponse: the reply to one request. The web API host owns the
// object and reads it after the handler returns.
//
// A handler sets exactly one reply. Should it set more, the first stands and
// the later ones are only counted (reply_count()), so the host can tell.
#pragma once

#include <json/value.h>

#include <string>

namespace KOVA {

class APIResponse {
 public:
  APIResponse() = default;

  // The request succeeded with `data` (null when there is nothing to return).
  // The reply's text is written from `data` here, so the value is neither
  // copied nor needed after the call.
  void SetSuccess(const Json::Value& data);
  // The request failed with `code` and `detail`, a JSON string.
  void SetError(int code, const Json::Value& detail);
  // false: the host writes nothing of its own for this request, not even for
  // a later SetSuccess; what the handler writes to standard output is the
  // whole response.
  void SetEnableOutput(bool enable);

  // Host side.
  bool output_enabled() const { return output_enabled_; }
  bool has_reply() const { return reply_count_ > 0; }
  int reply_count() const { return reply_count_; }
  bool success() const { return success_; }
  int code() const { return code_; }           // valid iff has_reply() && !success()
  // The success envelope, written by SetSuccess while output was on (empty
  // otherwise); Take... hands it over and leaves it empty.
  const std::string& success_envelope() const { return success_envelope_; }
  std::string TakeSuccessEnvelope() { return std::move(success_envelope_); }
  const Json::Value& detail() const { return detail_; }  // the error detail

 private:
  int reply_count_ = 0;
  bool output_enabled_ = true;
  bool success_ = false;
  int code_ = 0;
  std::string success_envelope_;
  Json::Value detail_;
};

}  // namespace KOVA
