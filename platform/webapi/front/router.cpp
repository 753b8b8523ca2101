/*
 * Chooses by path and listener who answers a request, and turns the outcome into a Beast response.
 * An API request passes a fixed chain: admin key, path, HTTP verb, parsing, row lookup, then
 * dispatch to the handler. A step that refuses ends in Refuse, which builds the envelope and logs
 * the same status and detail. A handler's JSON reply is wrapped by Envelope, while raw output is
 * taken apart by RawReply. OAuth and console files skip that chain and set their own headers.
 */
#include "router.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <charconv>
#include <optional>
#include <variant>

#include "base/strict_json.h"
#include "log_line.h"
#include "request.h"

namespace webapi::front {
namespace {

constexpr char kProgram[] = "keywarden-worker";

// Headers a handler's block may not set: the connection decides them.
bool IsConnectionField(std::string_view name) {
  // Header names are compared without regard to case. "Status" is in the list for another reason
  // than the rest: RawReply has already turned it into the status code, so it must not also go out
  // as a header.
  return boost::beast::iequals(name, "Content-Length") ||
         boost::beast::iequals(name, "Transfer-Encoding") ||
         boost::beast::iequals(name, "Connection") || boost::beast::iequals(name, "Status");
}

// An absent header and an empty one both give "", which is what HttpRequest asks for. ServeApi
// does not use this for Authorization, since BearerKey expects null for an absent header.
std::string Field(const Request& request, http::field field) {
  auto it = request.find(field);
  return it == request.end() ? std::string() : std::string(it->value());
}

// The reply envelope of a host refusal, with the API's headers.
Response Envelope(Reply reply, const Request& request) {
  // Also used for ordinary handler replies, not just refusals. The request's HTTP version is
  // echoed, so a 1.0 client gets a 1.0 status line.
  Response response(static_cast<http::status>(reply.http_status), request.version());
  response.set(http::field::content_type, "application/json; charset=utf-8");
  response.body() = std::move(reply.body);
  if (response.body().empty() || response.body().back() != '\n') response.body() += '\n';
  if (reply.http_status == 401) response.set(http::field::www_authenticate, "Bearer");
  if (reply.http_status == 405) {
    // A GET that gets 405 named a method that changes state, so POST is the way to call it. For
    // another verb, such as PUT, both served verbs are listed.
    response.set(http::field::allow, request.method() == http::verb::get ? "POST" : "GET, POST");
  }
  return response;
}

// Logs a refusal with the routing keys as far as they are known.
void LogRefusal(int status, const std::string& reason, const Request& request,
                const Origin& origin, const std::string& api = "-",
                const std::string& method = "-", int version = -1) {
  // Descriptor 2 is the error log: the supervisor puts it there before it starts the worker. Text
  // from the client goes through LogSafe first, and a negative version is printed as "-".
  WriteLogLine(2, kProgram,
               "refused " + std::to_string(status) + ": " + LogSafe(reason) + " (" +
                   LogSafe(std::string(request.method_string()), 10) + " api=" + LogSafe(api) +
                   " version=" + (version < 0 ? std::string("-") : std::to_string(version)) +
                   " method=" + LogSafe(method) + " from " + LogSafe(origin.peer, 64) + ")");
}

Response Refuse(HostCode code, const std::string& detail, const Request& request,
                const Origin& origin, const Refused* keys = nullptr) {
  // The status is taken from the finished refusal, so the log line and the client's reply agree.
  // The detail reaches both places and must therefore hold no parameter value.
  Reply reply = Refusal(code, detail);
  if (keys != nullptr) {
    LogRefusal(reply.http_status, detail, request, origin, keys->api, keys->method, keys->version);
  } else {
    LogRefusal(reply.http_status, detail, request, origin);
  }
  return Envelope(std::move(reply), request);
}

// The detail of a host refusal's envelope, which names no parameter value.
std::string DetailOf(const std::string& envelope) {
  Json::Value value;
  std::string ignored;
  // An envelope that does not parse gives an empty detail, so the refusal is still logged. A
  // missing "detail" ends up empty as well, since jsoncpp reads an absent member as null and null
  // as "".
  if (!keywarden::base::ParseStrictJson(envelope, &value, &ignored)) return "";
  return value["error"]["detail"].asString();
}

}  // namespace

bool RawReply(std::string raw, unsigned version, Response* out) {
  size_t end = raw.find("\n\n");
  size_t skip = 2;
  const size_t crlf = raw.find("\r\n\r\n");
  // The earlier of the two blank lines ends the header block, so a blank line of the other style
  // inside the body is left alone. With "A: 1\n\nx\r\n\r\ny" the block is "A: 1" and the body
  // starts at "x".
  if (crlf != std::string::npos && (end == std::string::npos || crlf < end)) {
    end = crlf;
    skip = 4;
  }
  if (end == std::string::npos) return false;
  // The block, with CR LF line ends, after a status line: Beast parses it.
  std::string head = "HTTP/1.1 200 OK\r\n";
  for (size_t at = 0; at < end;) {
    size_t line_end = raw.find('\n', at);
    // The last header line has no line end before `end`, or one that lies past it in the CR LF
    // case, so it is cut at `end`.
    if (line_end == std::string::npos || line_end > end) line_end = end;
    std::string_view line(raw.data() + at, line_end - at);
    // Lines of either style lose their ending here and get CR LF back below, so Beast sees one
    // form even when the handler mixed them.
    if (line.ends_with('\r')) line.remove_suffix(1);
    head.append(line).append("\r\n");
    at = line_end + 1;
  }
  head += "\r\n";
  http::response_parser<http::empty_body> parser;
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  // Nothing has been written to `*out` yet, nor is it on the status check below, so a caller finds
  // its response unchanged after false.
  if (ec || !parser.is_header_done()) return false;
  Response response(http::status::ok, version);
  for (const auto& field : parser.get()) {
    const std::string_view name(field.name_string().data(), field.name_string().size());
    const std::string_view value(field.value().data(), field.value().size());
    if (boost::beast::iequals(name, "Status")) {
      unsigned status = 0;
      // Reading stops at the first character that is not a digit: "404 Not Found" gives 404. Text
      // without a leading number, or a number outside 100 to 599, fails the whole reply.
      auto [ptr, err] = std::from_chars(value.data(), value.data() + value.size(), status);
      if (err != std::errc() || status < 100 || status > 599) return false;
      response.result(status);
    }
    // insert, unlike set, keeps repeated names, so two Set-Cookie lines both reach the client.
    if (!IsConnectionField(name)) response.insert(name, value);
  }
  raw.erase(0, end + skip);
  response.body() = std::move(raw);
  *out = std::move(response);
  return true;
}

Response Router::Answer(const Request& request, const Origin& origin,
                        std::chrono::steady_clock::time_point* not_before) {
  *not_before = {};
  const std::string_view path = TargetPath(request.target());
  // Comes before the listener check because the OAuth endpoints are served on both listeners.
  if (keywarden::authserver::Serves(path)) return ServeOAuth(request, origin, not_before);
  if (origin.listener == Listener::kPublic) {
    // The sign-in pages share the console's stylesheet and icon; nothing
    // else of the console is public.
    if (path.starts_with("/css/") || path == "/favicon.ico") return ServeFile(request);
    // This also catches /webapi on the public listener, so the API cannot be reached there even
    // with the right admin key.
    return FrontRefusal(404, path, "no such endpoint", request.version());
  }
  // The slash matters: "/webapi/x" goes to the API and its key check, while "/webapix" is just a
  // file path.
  if (path == "/webapi" || path.starts_with("/webapi/")) {
    Response response = ServeApi(request, origin);
    // Set after ServeApi returns, so refusals get it too, and set replaces a Cache-Control header
    // that a handler's raw output may have brought along.
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    return response;
  }
  return ServeFile(request);
}

Response Router::ServeApi(const Request& request, const Origin& origin) {
  // Nothing of the request is looked at before the credential checks out.
  std::optional<std::string> presented = BearerKey(
      request.count(http::field::authorization) > 0
          ? std::string(request[http::field::authorization]).c_str()
          : nullptr);
  std::string key_error;
  // Without a presented key the match is skipped. A message in key_error is logged by itself and
  // is not told to the client, who just sees "wrong admin key".
  const bool good = presented && key_->Matches(*presented, &key_error);
  if (!key_error.empty()) WriteLogLine(2, kProgram, "admin key: " + key_error);
  if (!good) {
    return Refuse(kHostUnauthorized, presented ? "wrong admin key" : "no admin key presented",
                  request, origin);
  }
  // Checked after the key, so a client without one gets 401 for "/webapi/x" and learns nothing
  // about which paths exist.
  if (TargetPath(request.target()) != "/webapi") {
    return Refuse(kHostNotFound, "no such path", request, origin);
  }
  HttpRequest http_request;
  http_request.method = std::string(request.method_string());
  if (http_request.method != "GET" && http_request.method != "POST") {
    return Refuse(kHostMethodNotAllowed, "only GET and POST are served", request, origin);
  }
  http_request.query = std::string(TargetQuery(request.target()));
  http_request.content_type = Field(request, http::field::content_type);
  // A body sent with GET is dropped here, as GET parameters come from the query alone.
  if (http_request.method == "POST") http_request.body = request.body();

  std::variant<ApiCall, Refused> parsed = ParseApiCall(http_request);
  if (const Refused* refused = std::get_if<Refused>(&parsed)) {
    // The refusal is passed as the keys too, so the log shows whatever routing keys were read
    // before parsing stopped, and "-" for the rest.
    return Refuse(refused->code, refused->detail, request, origin, refused);
  }
  const ApiCall& call = std::get<ApiCall>(parsed);
  const ApiTableEntry* row = host_->Find(call.api, call.version, call.method);
  // A null row becomes served = false, for which RouteRefusal returns kHostNotFound. Past this
  // block `row` is therefore not null and may be dereferenced; keep the two together.
  if (std::optional<Refused> refused = RouteRefusal(call, http_request.method, row != nullptr)) {
    return Refuse(refused->code, refused->detail, request, origin, &*refused);
  }
  Reply reply = host_->Dispatch(*row, call.params);
  if (!reply.raw) {
    // The handler has already built its own envelope here, so Refuse is not used; the detail is
    // read back from the body for the log.
    if (reply.http_status != 200) {
      LogRefusal(reply.http_status, DetailOf(reply.body), request, origin, call.api, call.method,
                 call.version);
    }
    return Envelope(std::move(reply), request);
  }
  Response response;
  // Takes the body by move, so reply.body must not be used afterwards, not even on failure.
  if (!RawReply(std::move(reply.body), request.version(), &response)) {
    return Refuse(kHostInternal, "the handler's output has no header block", request, origin,
                  nullptr);
  }
  return response;
}

Response Router::ServeOAuth(const Request& request, const Origin& origin,
                            std::chrono::steady_clock::time_point* not_before) {
  keywarden::authserver::Request oauth;
  oauth.method = std::string(request.method_string());
  oauth.path = std::string(TargetPath(request.target()));
  oauth.query = std::string(TargetQuery(request.target()));
  oauth.content_type = Field(request, http::field::content_type);
  oauth.authorization = Field(request, http::field::authorization);
  oauth.cookie = Field(request, http::field::cookie);
  // The peer and the TLS flag come from the connection's Origin, not from headers that a client
  // could write.
  oauth.peer = origin.peer;
  oauth.tls = origin.tls;
  oauth.body = request.body();
  keywarden::authserver::Response reply = keywarden::authserver::Handle(oauth_, oauth);
  Response response(static_cast<http::status>(reply.status), request.version());
  response.set("X-Content-Type-Options", "nosniff");
  for (const auto& [name, value] : reply.headers) response.insert(name, value);
  // Must run before the body is moved into the response below, because the log line quotes it.
  // Client errors under 500 are not logged here.
  if (reply.status >= 500) {
    WriteLogLine(2, kProgram,
                 "oauth " + std::to_string(reply.status) + ": " + LogSafe(reply.body) + " (" +
                     LogSafe(oauth.method, 10) + " " + LogSafe(oauth.path) + " from " +
                     LogSafe(origin.peer, 64) + ")");
  }
  response.body() = std::move(reply.body);
  *not_before = reply.not_before;
  return response;
}

Response Router::ServeFile(const Request& request) {
  const std::string_view method(request.method_string().data(), request.method_string().size());
  // The query is cut off first, so "/app.js?v=2" looks up "/app.js".
  WebFile file = web_->Get(method, TargetPath(request.target()));
  Response response(static_cast<http::status>(file.status), request.version());
  // No inline script or style, no framing; the sign-in pages under /oauth/
  // send a stricter policy of their own.
  response.set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  if (file.status == 405) response.set(http::field::allow, "GET, HEAD");
  // Error replies carry a short plain text in place of the file's type and content, but keep the
  // security headers set above.
  if (file.status != 200) {
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = file.status == 404 ? "not found\n" : "method not allowed\n";
    return response;
  }
  response.set(http::field::content_type, file.content_type);
  response.body() = std::move(file.body);
  return response;
}

}  // namespace webapi::front
