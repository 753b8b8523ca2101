// Strict JSON reading, parameter decoding and the reply envelopes.
#include <json/reader.h>
#include <json/writer.h>

#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "webapi/host.h"

namespace webapi {
namespace {

// The strict reader of the calling thread, built on its first use. A reader
// keeps per-parse state and starts each parse afresh, so one per thread is
// safe to reuse.
Json::CharReader& StrictReader() {
  thread_local const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowComments"] = false;
    builder["allowTrailingCommas"] = false;
    builder["strictRoot"] = false;  // a scalar is a value: "5" reads as 5
    builder["allowDroppedNullPlaceholders"] = false;
    builder["allowNumericKeys"] = false;
    builder["allowSingleQuotes"] = false;
    builder["stackLimit"] = 256;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    builder["allowSpecialFloats"] = false;
    builder["skipBom"] = false;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  return *reader;
}

// Writes `value` as one line of JSON after `prefix` and before `suffix`. A
// value is written the same whatever it is nested in (no indentation, no
// spaces), so an envelope written around its member's text has the bytes of
// the envelope written whole. The writer is the calling thread's own, built
// on its first use.
std::string WriteOneLine(std::string_view prefix, const Json::Value& value,
                         std::string_view suffix) {
  thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  std::ostringstream out;
  out << prefix;
  writer->write(value, &out);
  out << suffix;
  return std::move(out).str();
}

// True when `text` holds a '/' outside every string. No JSON token contains
// one, so such a text is never valid JSON; the reader itself passes over
// comments inside arrays and objects even with comments switched off.
bool HasSlashOutsideStrings(const std::string& text) {
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, whatever it is
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '/') {
      return true;
    }
  }
  return false;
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

namespace KOVA {

bool ParseStrictJson(const std::string& text, Json::Value* out, std::string* error) {
  if (webapi::HasSlashOutsideStrings(text)) {
    if (error != nullptr) *error = "comments are not allowed";
    return false;
  }
  Json::Value value;
  std::string errors;
  bool ok = false;
  try {
    ok = webapi::StrictReader().parse(text.data(), text.data() + text.size(), &value, &errors);
  } catch (const std::exception& e) {  // the nesting limit is reported by throwing
    errors = e.what();
    ok = false;
  }
  if (!ok) {
    if (error != nullptr) *error = errors.empty() ? "malformed JSON" : errors;
    return false;
  }
  *out = std::move(value);
  return true;
}

}  // namespace KOVA

namespace webapi {

Json::Value DecodeParam(const std::string& text) {
  Json::Value value;
  if (ParseStrictJson(text, &value, nullptr)) return value;
  return Json::Value(text);
}

}  // namespace webapi
