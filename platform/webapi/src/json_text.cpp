// Parameter decoding and the reply envelopes.
#include <string>
#include <string_view>
#include <utility>

#include "base/strict_json.h"
#include "json_line.h"
#include "webapi/host.h"

namespace webapi {
namespace {

// Writes `value` as one line of JSON after `prefix` and before `suffix`. A
// value is written the same whatever it is nested in (no indentation, no
// spaces), so an envelope written around its member's text has the bytes of
// the envelope written whole.
std::string WriteOneLine(std::string_view prefix, const Json::Value& value,
                         std::string_view suffix) {
  std::string out(prefix);
  AppendJsonLine(value, &out);
  out.append(suffix);
  return out;
}

int HttpStatusOf(HostCode code) {
  switch (code) {
    case kHostMalformed: return 400;
    case kHostUnauthorized: return 401;
    case kHostNotFound: return 404;
    case kHostMethodNotAllowed: return 405;
    case kHostTooLarge: return 413;
    case kHostInternal: return 500;
    case kHostNoReply: return 500;
  }
  return 500;
}

}  // namespace

// The members stand in the order the JSON writer gives an object's keys
// (sorted), as clients have always received them.
std::string SuccessEnvelope(const Json::Value& data) {
  return WriteOneLine("{\"data\":", data, ",\"success\":true}");
}

std::string ErrorEnvelope(int code, const Json::Value& detail) {
  return WriteOneLine("{\"error\":{\"code\":" + std::to_string(code) + ",\"detail\":", detail,
                      "},\"success\":false}");
}

Reply Refusal(HostCode code, const std::string& detail) {
  Reply reply;
  reply.http_status = HttpStatusOf(code);
  reply.raw = false;
  reply.body = ErrorEnvelope(code, Json::Value(detail));
  reply.success = false;
  return reply;
}

}  // namespace webapi

namespace webapi {

Json::Value DecodeParam(const std::string& text) {
  Json::Value value;
  if (keywarden::base::ParseStrictJson(text, &value, nullptr)) return value;
  return Json::Value(text);
}

}  // namespace webapi
