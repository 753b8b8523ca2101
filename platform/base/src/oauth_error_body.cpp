/*
 * Builds the one-line JSON body of an OAuth error reply, leaving out an empty description.
 */
#include "base/oauth_error_body.h"

#include <json/value.h>
#include <json/writer.h>

namespace keywarden::base {

std::string OAuthErrorBody(std::string_view error, std::string_view description) {
  Json::Value body(Json::objectValue);
  body["error"] = std::string(error);
  std::string text(description);
  for (char& ch : text) {
    const unsigned char u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u > 0x7e || u == '"' || u == '\\') ch = '?';
  }
  if (!text.empty()) body["error_description"] = text;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, body);
}

}  // namespace keywarden::base
