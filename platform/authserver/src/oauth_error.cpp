#include "oauth_error.h"

#include <json/writer.h>

#include <atomic>
#include <memory>
#include <sstream>

#include "base/log_line.h"

namespace keywarden::authserver {
namespace {

void StandardError(std::string_view line) { base::WriteLogLine(2, "keywarden-oauth", line); }

std::atomic<ErrorLogSink> g_error_log{StandardError};

}  // namespace

ErrorLogSink SetErrorLog(ErrorLogSink sink) {
  return g_error_log.exchange(sink != nullptr ? sink : StandardError);
}

void LogServerFailure(const Request& request, std::string_view client_id, std::string_view what) {
  const std::string line = "oauth " + base::LogSafe(request.path) + " client " +
                           (client_id.empty() ? std::string("-") : base::LogSafe(client_id, 64)) +
                           ": " + std::string(what);
  g_error_log.load()(line);
}

void LogServerFailure(const Request& request, std::string_view client_id,
                      const KOVAOAUTHSERVER::ServerStatus& status) {
  LogServerFailure(request, client_id,
                   "store error " + std::to_string(status.code) + ": " +
                       base::LogSafe(status.message, 400));
}

OAuthError ServerFailure(const Request& request, std::string_view client_id,
                         const KOVAOAUTHSERVER::ServerStatus& status, OAuthError reply) {
  LogServerFailure(request, client_id, status);
  return reply;
}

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
