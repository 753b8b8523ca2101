/*
 * Builds JSON and error replies and records why the server failed. Replies pass through
 * JsonTextReply, which sets the status, type and cache headers; failures pass through
 * LogServerFailure to the sink in g_error_log, the one piece of state that threads share. JsonText
 * also supplies the bytes that jose.cpp signs.
 */
#include "oauth_error.h"

#include <json/writer.h>

#include <atomic>
#include <memory>
#include <sstream>

#include "base/log_line.h"
#include "base/oauth_error_body.h"

namespace keywarden::authserver {
namespace {

void StandardError(std::string_view line) { base::WriteLogLine(2, "keywarden-oauth", line); }

// Atomic so that the sink can be swapped while other threads log. It never holds null, so the
// logging call needs no check.
std::atomic<ErrorLogSink> g_error_log{StandardError};

}  // namespace

ErrorLogSink SetErrorLog(ErrorLogSink sink) {
  // Null restores the default sink. The former sink is returned, so a caller can put it back
  // later.
  return g_error_log.exchange(sink != nullptr ? sink : StandardError);
}

// The path and client id are made log-safe here but `what` is written as given, so the caller must
// escape any outside text in it, as the status overload does.
void LogServerFailure(const Request& request, std::string_view client_id, std::string_view what) {
  const std::string line = "oauth " + base::LogSafe(request.path) + " client " +
                           (client_id.empty() ? std::string("-") : base::LogSafe(client_id, 64)) +
                           ": " + std::string(what);
  g_error_log.load()(line);
}

void LogServerFailure(const Request& request, std::string_view client_id,
                      const KOVAOAUTHSERVER::ServerStatus& status) {
  // Code 5 with the message "busy" is passed on as "store error 5: busy".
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
  // One writer per thread: a StreamWriter keeps the stream it is writing to as a member, so
  // threads cannot share one, and building one on each call would repeat the setup.
  thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder builder;
    // Empty indentation also drops line breaks and the blanks around colons, as in {"a":1}.
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  std::ostringstream out;
  writer->write(value, &out);
  return out.str();
}

namespace {

Response JsonTextReply(int status, std::string body, bool no_store) {
  Response reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  if (no_store) {
    reply.headers.emplace_back("Cache-Control", "no-store");
    reply.headers.emplace_back("Pragma", "no-cache");
  }
  reply.body = std::move(body);
  return reply;
}

}  // namespace

Response JsonReply(int status, const Json::Value& body, bool no_store) {
  return JsonTextReply(status, JsonText(body), no_store);
}

Response ErrorReply(const OAuthError& error) {
  // A description may quote a parameter name that the client chose; the
  // writer keeps it within what RFC 6749 allows.
  Response reply = JsonTextReply(error.status, base::OAuthErrorBody(error.error, error.description),
                                 true);
  // InvalidClient sets this from `basic_tried`, so a 401 can also go out without the challenge.
  if (error.basic_challenge) {
    reply.headers.emplace_back("WWW-Authenticate", "Basic realm=\"keywarden\"");
  }
  // Zero means no delay was set; 30 gives "Retry-After: 30".
  if (error.retry_after > 0) {
    reply.headers.emplace_back("Retry-After", std::to_string(error.retry_after));
  }
  return reply;
}

}  // namespace keywarden::authserver
