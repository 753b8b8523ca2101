#include "oauth_error.h"

#include <json/writer.h>

#include <memory>
#include <sstream>

namespace keywarden::authserver {

std::string JsonText(const Json::Value& value) {
  thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  std::ostringstream out;
  writer->write(value, &out);
  return out.str();
}

Response JsonReply(int status, const Json::Value& body, bool no_store) {
  Response reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  if (no_store) {
    reply.headers.emplace_back("Cache-Control", "no-store");
    reply.headers.emplace_back("Pragma", "no-cache");
  }
  reply.body = JsonText(body);
  return reply;
}

Response ErrorReply(const OAuthError& error) {
  Json::Value body(Json::objectValue);
  body["error"] = error.error;
  // RFC 6749 section 5.2 allows only %x20-21 / %x23-5B / %x5D-7E here; a
  // description may quote a parameter name that the client chose.
  std::string description = error.description;
  for (char& ch : description) {
    const unsigned char u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u > 0x7e || u == '"' || u == '\\') ch = '?';
  }
  if (!description.empty()) body["error_description"] = description;
  Response reply = JsonReply(error.status, body);
  if (error.basic_challenge) {
    reply.headers.emplace_back("WWW-Authenticate", "Basic realm=\"keywarden\"");
  }
  if (error.retry_after > 0) {
    reply.headers.emplace_back("Retry-After", std::to_string(error.retry_after));
  }
  return reply;
}

}  // namespace keywarden::authserver
